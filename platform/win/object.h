// Runtime classes and message maps for the thread and window classes.
//
// Runtime classes (classes that the platform creates by name):
//   class CWorker : public CWinThread { DECLARE_DYNCREATE(CWorker) ... };
//   IMPLEMENT_DYNCREATE(CWorker, CWinThread)          // in one .cpp
//   AfxBeginThread(RUNTIME_CLASS(CWorker));            // creates a CWorker
//   CRuntimeClass::FromName("CWorker")                 // registry lookup
// A dynamically creatable class needs a default constructor.
//
// Message maps (message id -> member handler), searched from the most derived
// class to its bases; the first entry for an id wins:
//   class CWorker ... { DECLARE_MESSAGE_MAP() };      // leaves access public
//   BEGIN_MESSAGE_MAP(CWorker, CWinThread)
//     ON_THREAD_MESSAGE(WM_USER + 1, OnJob)           // void OnJob(WPARAM, LPARAM)
//     ON_MESSAGE(WM_USER + 2, OnNotify)               // LRESULT OnNotify(WPARAM, LPARAM)
//   END_MESSAGE_MAP()
// Handlers may be private or protected members of the class.
#pragma once

#include "platform/base/types.h"

class CObject;

struct CRuntimeClass {
  const char* m_lpszClassName;
  CObject* (*m_pfnCreateObject)();  // null: not creatable
  const CRuntimeClass* m_pBaseClass;

  // A new object of this class, or null when it is not creatable.
  CObject* CreateObject() const;
  bool IsDerivedFrom(const CRuntimeClass* base) const;
  // The registered creatable class of that name (case-sensitive), or null.
  static const CRuntimeClass* FromName(const char* name);
};

// Adds a runtime class to the registry (used by IMPLEMENT_DYNCREATE).
struct CRuntimeClassRegistrar {
  explicit CRuntimeClassRegistrar(const CRuntimeClass* cls);
};

class CObject {
 public:
  static const CRuntimeClass classCObject;
  virtual ~CObject() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCObject; }
  bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
};

#define RUNTIME_CLASS(cls) (&cls::class##cls)

// A runtime class that is not creatable by name (not registered).
#define DECLARE_DYNAMIC(cls)             \
 public:                                 \
  static const CRuntimeClass class##cls; \
  const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(cls, base)                                          \
  const CRuntimeClass cls::class##cls = {#cls, nullptr, RUNTIME_CLASS(base)}; \
  const CRuntimeClass* cls::GetRuntimeClass() const { return &cls::class##cls; }

#define DECLARE_DYNCREATE(cls)           \
 public:                                 \
  static const CRuntimeClass class##cls; \
  static CObject* CreateObject();        \
  const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNCREATE(cls, base)                                                   \
  CObject* cls::CreateObject() { return new cls; }                                       \
  const CRuntimeClass cls::class##cls = {#cls, &cls::CreateObject, RUNTIME_CLASS(base)}; \
  const CRuntimeClass* cls::GetRuntimeClass() const { return &cls::class##cls; }         \
  static const CRuntimeClassRegistrar kelpix_runtime_class_##cls(&cls::class##cls);

class CCmdTarget;

struct MessageMapEntry {
  UINT message;
  LRESULT (*handler)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
};

struct MessageMap {
  const MessageMap* (*base)();     // the base class's map, or null
  const MessageMapEntry* entries;  // ends with a null handler
};

// Base of everything that receives messages through a message map.
class CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)
 public:
  static const MessageMap* GetThisMessageMap();
  virtual const MessageMap* GetMessageMap() const { return GetThisMessageMap(); }
  // Calls the handler that this object's map holds for the message; false
  // when there is none. *result receives the handler's result (0 for thread
  // message handlers).
  bool DispatchToMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

#define DECLARE_MESSAGE_MAP()                   \
 public:                                        \
  static const MessageMap* GetThisMessageMap(); \
  const MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(cls, baseCls)                                        \
  const MessageMap* cls::GetMessageMap() const { return GetThisMessageMap(); } \
  const MessageMap* cls::GetThisMessageMap() {                                 \
    using ThisClass = cls;                                                     \
    using TheBaseClass = baseCls;                                              \
    static const MessageMapEntry entries[] = {
// void fn(WPARAM, LPARAM): a thread message (or a window message whose result is 0).
#define ON_THREAD_MESSAGE(id, fn)                           \
  {(id), [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT { \
     static_cast<ThisClass*>(t)->fn(w, l);                  \
     return 0;                                              \
   }},

// LRESULT fn(WPARAM, LPARAM): a window message with a result.
#define ON_MESSAGE(id, fn) \
  {(id), [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT { return static_cast<ThisClass*>(t)->fn(w, l); }},

#define END_MESSAGE_MAP()                                                    \
  { 0, nullptr }                                                             \
  }                                                                          \
  ;                                                                          \
  static const MessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }
