// The Wren XML class (being written).
#include "tweaker/wrenxml.h"

namespace vldhook::tweaker::wrenxml {

WrenForeignClassMethods get_XML_class_def(const char*, const char*) { return {nullptr, nullptr}; }
WrenForeignMethodFn bind_wxml_method(const char*, const char*, bool, const char*) {
  return nullptr;
}

}  // namespace vldhook::tweaker::wrenxml
