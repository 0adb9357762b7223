#include "bind/records.hpp"

namespace qb {
using namespace nanobind::literals;

nb::object make_dataclass(nb::module_& m, const char* name,
                          const std::vector<std::pair<std::string, Default>>& fields, bool frozen) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object field = dc.attr("field");
  nb::list specs;
  for (const auto& [fname, d] : fields) {
    nb::str n(fname.c_str());
    switch (d.kind) {
      case Default::Kind::Required:
        specs.append(nb::make_tuple(n, "typing.Any"));
        break;
      case Default::Kind::Value:
        specs.append(nb::make_tuple(n, "typing.Any", field("default"_a = d.value)));
        break;
      case Default::Kind::List:
        specs.append(nb::make_tuple(n, "typing.Any", field("default_factory"_a = nb::handle((PyObject*)&PyList_Type))));
        break;
      case Default::Kind::Dict:
        specs.append(nb::make_tuple(n, "typing.Any", field("default_factory"_a = nb::handle((PyObject*)&PyDict_Type))));
        break;
    }
  }
  nb::object modname = m.attr("__name__");
  nb::object cls = dc.attr("make_dataclass")(name, specs, "frozen"_a = frozen, "module"_a = modname);
  nb::setattr(m, name, cls);
  return cls;
}

void set_field_type(nb::handle cls, const char* name, const char* annotation) {
  nb::str text(annotation);
  nb::dict fields = nb::borrow<nb::dict>(cls.attr("__dataclass_fields__"));
  nb::setattr(fields[name], "type", text);
  nb::borrow<nb::dict>(cls.attr("__annotations__"))[name] = text;
  nb::borrow<nb::dict>(cls.attr("__init__").attr("__annotations__"))[name] = text;
}

}  // namespace qb
