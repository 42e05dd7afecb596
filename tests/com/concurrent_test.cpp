// Reference counts, the registry and connection points used from several
// threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/connpt.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "tests/common/temp_registry.h"

using kelpixtest::TempRegistry;

namespace {

// Reports its own destruction through a counter that the test owns and that must outlive the
// object.
class CCounted final : public CUnknownObject, public IUnknown {
 public:
  CCounted(std::atomic<int>* deletions, CModuleCounters* counters) : CUnknownObject(counters), deletions_(deletions) {}
  KELPIX_DELEGATE_IUNKNOWN

 protected:
  // Not public, so the object can only go through its last Release.
  ~CCounted() override { deletions_->fetch_add(1); }
  IUnknown* GetInterface(REFIID) override { return nullptr; }

 private:
  std::atomic<int>* deletions_;
};

TEST(Concurrent, ReferenceCountsFromManyThreads) {
  std::atomic<int> deletions{0};
  CModuleCounters counters;
  auto* obj = new CCounted(&deletions, &counters);
  // The creating reference stays with the test until after the joins, so the object must survive
  // whatever the threads do.
  IUnknown* unk = obj->GetInnerUnknown();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Taken before the thread starts, so the thread never works on an object it holds no reference
    // to.
    unk->AddRef();  // one reference per thread, released at its end
    threads.emplace_back([unk] {
      for (int i = 0; i < 20000; ++i) {
        unk->AddRef();
        unk->Release();
      }
      unk->Release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deletions.load(), 0);
  EXPECT_EQ(counters.CanUnloadNow(), S_FALSE);
  // The last reference: exactly one deletion, after which the counters no longer hold the module.
  unk->Release();
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_EQ(counters.CanUnloadNow(), S_OK);
}

TEST(Concurrent, RegistryUpdatesFromThreadsAllLand) {
  TempRegistry reg;
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes keys of its own, T0\K0 to T3\K14, so no update may replace another.
        const std::string key = std::string("T").append(std::to_string(t)).append("\\K").append(std::to_string(i));
        if (RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, "v", 0) != ERROR_SUCCESS) failures.fetch_add(1);
        kelpix::reg::Tree snapshot;  // readers take no lock and see whole trees
        if (kelpix::reg::Read(&snapshot) != ERROR_SUCCESS) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  kelpix::reg::Tree tree = reg.Read();
  // An update based on an outdated tree would drop another thread's key, leaving fewer than 15
  // under some thread's parent.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(tree.SubKeys("HKEY_CLASSES_ROOT\\T" + std::to_string(t)).size(), static_cast<size_t>(kEach));
}

constexpr IID DIID_E = {0x5E5E0002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

class CSource final : public CUnknownObject {
 public:
  CSource() : point(this, DIID_E) {}
  CConnectionPoint point;

 protected:
  IUnknown* GetInterface(REFIID) override { return nullptr; }
};

TEST(Concurrent, FiringWhileSinksComeAndGo) {
  auto* source = new CSource();
  std::atomic<int> calls{0};
  DispatchTable t;
  // The handler runs on the firing thread, hence the atomic counter.
  t.Method("Ev", 1, VT_EMPTY, {}, [&calls](const DispArgs&, CVariant&) { calls.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::thread firer([&] {
    while (!stop.load()) source->point.FireEvent(1);
  });
  for (int i = 0; i < 300; ++i) {
    // Attach takes over the reference that the new object starts with, without adding one.
    auto sink = ComPtr<IDispatch>::Attach(new CDispatchObject(t));
    DWORD cookie = 0;
    ASSERT_EQ(source->point.Advise(sink.Get(), &cookie), S_OK);
    sink.Reset();  // the connection point's reference may be the last one
    ASSERT_EQ(source->point.Unadvise(cookie), S_OK);
  }
  // The firing thread must have ended before the source is released below, since it uses the
  // source without a reference of its own.
  stop.store(true);
  firer.join();
  EXPECT_EQ(source->point.SinkCount(), 0u);
  source->GetInnerUnknown()->Release();
}

TEST(Concurrent, ModuleStateIsPerThread) {
  AFX_MODULE_STATE mine("Mine");
  // Switches the state of this thread until the end of the scope. The new thread does not inherit
  // it and starts with the application's state.
  AFX_MANAGE_STATE(&mine);
  AFX_MODULE_STATE* seen = nullptr;
  std::thread other([&] { seen = AfxGetModuleState(); });
  other.join();
  EXPECT_EQ(seen, AfxGetAppModuleState());
  EXPECT_EQ(AfxGetModuleState(), &mine);
}

}  // namespace
