/*
 * Finds base classes and message handlers by walking chains that end in null. Each CRuntimeClass
 * points to its base, up to classCObject, and each MessageMap leads to its base's map, up to the
 * empty one of CCmdTarget. Creatable classes also enter a registry through CRuntimeClassRegistrar,
 * which FromName searches under a mutex.
 */
#include "platform/win/object.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Made on first use, because registrars run during static initialization, whose order across
// source files is not fixed.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::vector<const CRuntimeClass*>& Registry() {
  static std::vector<const CRuntimeClass*> r;
  return r;
}
}  // namespace

const CRuntimeClass CObject::classCObject = {"CObject", nullptr, nullptr};

CObject* CRuntimeClass::CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
    if (c == base) return true;
  return false;
}

const CRuntimeClass* CRuntimeClass::FromName(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (const CRuntimeClass* c : Registry())
    if (std::strcmp(c->m_lpszClassName, name) == 0) return c;
  return nullptr;
}

CRuntimeClassRegistrar::CRuntimeClassRegistrar(const CRuntimeClass* cls) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().push_back(cls);
}

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const MessageMap* CCmdTarget::GetThisMessageMap() {
  // The loop in DispatchToMessageMap stops at the null handler; the message number 0 plays no
  // part.
  static const MessageMapEntry entries[] = {{0, nullptr}};
  static const MessageMap map = {nullptr, entries};
  return &map;
}

bool CCmdTarget::DispatchToMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
    for (const MessageMapEntry* e = map->entries; e->handler; ++e) {
      if (e->message == message) {
        LRESULT r = e->handler(this, wParam, lParam);
        if (result) *result = r;
        return true;
      }
    }
  }
  return false;
}
