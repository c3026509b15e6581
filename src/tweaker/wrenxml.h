// The Wren class XML of the module "base/native": parsed XML trees that Wren code walks, edits,
// moves between trees and serialises, on top of Mini-XML.
#pragma once

#include "wren.h"

namespace vldhook::tweaker::wrenxml {

// The allocator and finaliser of the foreign class XML of "base/native"; both null for any
// other class.
WrenForeignClassMethods get_XML_class_def(const char* module, const char* className);
// The foreign method of XML with this signature, or null.
WrenForeignMethodFn bind_wxml_method(const char* module, const char* className, bool isStatic,
                                     const char* signature);

}  // namespace vldhook::tweaker::wrenxml
