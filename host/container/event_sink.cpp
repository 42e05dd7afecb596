// The event sink that turns the control's events into calls of a function.

#include "host/container/container.h"
#include "host/container/container_internal.h"

#include <memory>

#include "platform/com/dispatch.h"
#include "platform/com/typelib.h"

// The type library drives the table: each event gets an entry under its own name and memid, with
// its declared parameter types. All the handlers share one heap copy of onEvent, so it lives on
// after Make returns.
IDispatch* ControlContainer::Sink::Make(const EventInterface& events,
                                        std::function<void(const std::string&, const std::vector<CVariant>&)> onEvent) {
  DispatchTable table;
  auto shared =
      std::make_shared<std::function<void(const std::string&, const std::vector<CVariant>&)>>(std::move(onEvent));
  for (const TypeMemberDesc& m : events.desc.members) {
    std::vector<VARTYPE> params;
    for (const TypeParamDesc& p : m.params) params.push_back(p.type);
    const std::string name = m.name;
    table.Method(name, m.memid, VT_EMPTY, params, [shared, name](const DispArgs& args, CVariant&) {
      // Calling an empty std::function would throw, so without a receiver the event does nothing.
      if (!*shared) return;
      std::vector<CVariant> values;
      for (size_t i = 0; i < args.size(); ++i) values.emplace_back(args[i]);
      (*shared)(name, values);
    });
  }
  return new CDispatchObject(std::move(table), events.iid);
}
