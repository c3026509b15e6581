// The grammar of the wrenapi target: input bytes read as a Wren mod program that calls the
// loader's foreign API. Each byte picks a statement, an operand or a value from fixed tables,
// so that every input is a program that compiles; the target runs it, the decoder prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace moxfuzz::wrenapi {

// The first byte of a statement (taken modulo kStatementKinds).
enum Statement : uint8_t {
  kAssign,         // var = value
  kTryParse,       // var = XML.try_parse(value)
  kStrictParse,    // var = XML.new(value), for texts that parse
  kXmlGet,         // var = var.<getter>        (getter byte)
  kXmlSet,         // text=, name=, [ ]=, [ ]   (form byte)
  kXmlEdit,        // create_element, delete, detach, clone, attach(_), attach(_,_)
  kHook,           // DBManager.register_asset_hook and every DBAssetHook member
  kForeignFile,    // DBForeignFile factories, DBManager.load_asset_contents
  kIO,             // IO.listDirectory, info, read, has_native_module, idstring_hash, dynamic_import
  kEnvironment,    // Environment.mod_directory, mod_directory_at_depth
  kUtils,          // Utils.normalise_hash
  kPublish,        // LuaInterface.register_object
  kRandom,         // Random.new, a forged Random, int, float
  kNewFiber,       // var = Fiber.new { block }
  kNewCallback,    // var = Cb.new(Fn.new {|a, b| block; return var })
  kSetTweak,       // the program's BaseTweaker.tweak callback
  kFiberOp,        // Fiber.yield, Fiber.suspend, transfer, call, try, abort
  kLoop,           // for (i in 0...n) statement
  kBigTree,        // a deep chain or a wide row of new elements
  kCollect,        // System.gc()
  kLog,            // Logger.log(value)
  kCallDirect,     // a callback, its load_file, or the tweak, called from Wren
  kStatementKinds
};

// The first byte of a value (taken modulo kValueKinds).
enum Value : uint8_t {
  kNull,
  kNumber,      // index into the number table
  kString,      // index into the string table
  kVariable,    // v0 .. v7
  kParameter,   // a callback's first or second argument (a variable outside callbacks)
  kList,        // up to three values
  kMap,         // up to two entries
  kParsedXml,   // a new document parsed from the XML texts of the string table
  kForged,      // Random.new of 16 numbers whose first two carry a loader class's tag
  kRandomObject,  // Random.new(number)
  kFileObject,  // DBForeignFile.from_string(string)
  kHookObject,  // the hook of one of four fixed assets
  kBool,
  kClass,       // one of the classes of the API
  kCurrentFiber,
  kRange,
  kCallback,    // Cb.new(Fn.new {|a, b| block; return value }), as kNewCallback writes it
  kValueKinds
};

// Bounds that keep every execution cheap: top-level statements, statements per block,
// nesting of blocks, iterations per loop, elements per big tree.
constexpr int kMaxStatements = 64;
constexpr int kMaxBlock = 6;
constexpr int kMaxDepth = 2;
constexpr int kMaxLoop = 32;
constexpr int kVariables = 8;

// The Wren program that `data` stands for: a block of statements meant to be interpreted in
// the driver module of wrenapi_fuzzer.cpp (which defines F, D, H, P, T and Cb).
std::string program(const uint8_t* data, size_t size);

}  // namespace moxfuzz::wrenapi
