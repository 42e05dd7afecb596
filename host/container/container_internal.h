// What the container's files share among themselves; not for its users.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/container/container.h"
#include "platform/com/typelib.h"

// "0x8000FFFF" for an HRESULT.
std::string HresultHex(HRESULT hr);

// The event interface of a control class and its members' names, from the
// registered type library: the coclass's default source.
struct EventInterface {
  IID iid = IID_NULL;
  TypeInfoDesc desc;
};
bool FindEventInterface(const CLSID& clsid, EventInterface& out, std::string& error);

// The event sink: a dispatch object answering the event interface, one
// method per event of the type library.
class ControlContainer::Sink {
 public:
  static IDispatch* Make(const EventInterface& events,
                         std::function<void(const std::string&, const std::vector<CVariant>&)> onEvent);
};

// The read end of the pipe an interrupt writes to; -1 before
// InstallInterruptHandler.
int InterruptDescriptor();
