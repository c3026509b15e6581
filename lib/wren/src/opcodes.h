// The bytecode instruction set shared by the compiler and the interpreter.
#pragma once

#include <cstdint>

namespace wren {

enum Op : uint8_t {
  OP_CONSTANT,          // u16 constant
  OP_NULL,
  OP_FALSE,
  OP_TRUE,
  OP_LOAD_LOCAL,        // u8 slot
  OP_STORE_LOCAL,       // u8 slot
  OP_LOAD_UPVALUE,      // u8 index
  OP_STORE_UPVALUE,     // u8 index
  OP_LOAD_MODULE_VAR,   // u16 variable
  OP_STORE_MODULE_VAR,  // u16 variable
  OP_LOAD_FIELD_THIS,   // u8 field
  OP_STORE_FIELD_THIS,  // u8 field
  OP_LOAD_FIELD,        // u8 field (receiver on the stack)
  OP_STORE_FIELD,       // u8 field (receiver on the stack)
  OP_POP,
  OP_CALL_0,            // OP_CALL_0 + arity: u16 symbol
  OP_CALL_16 = OP_CALL_0 + 16,
  OP_SUPER_0,           // OP_SUPER_0 + arity: u16 symbol (superclass from the closure)
  OP_SUPER_16 = OP_SUPER_0 + 16,
  OP_JUMP,              // u16 forward offset
  OP_LOOP,              // u16 backward offset
  OP_JUMP_IF,           // u16 offset, pops; jumps when falsy
  OP_AND,               // u16 offset
  OP_OR,                // u16 offset
  OP_CLOSE_UPVALUE,
  OP_RETURN,
  OP_CLOSURE,           // u16 fn constant, then (u8 isLocal, u8 index) per upvalue
  OP_CONSTRUCT,
  OP_FOREIGN_CONSTRUCT,
  OP_CLASS,             // u8 own field count
  OP_FOREIGN_CLASS,
  OP_END_CLASS,         // sets the class attributes
  OP_METHOD_INSTANCE,   // u16 symbol
  OP_METHOD_STATIC,     // u16 symbol
  OP_END_MODULE,
  OP_IMPORT_MODULE,     // u16 name constant
  OP_IMPORT_VARIABLE,   // u16 name constant
  // Calls of operators and of the for loop's protocol, u16 symbol like OP_CALL_0/OP_CALL_1:
  // done inline for the sealed core classes (Num, Bool, Null, String, List, Range), whose
  // methods cannot change; every other receiver takes the ordinary call.
  OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_LT, OP_GT, OP_LTE, OP_GTE, OP_EQ, OP_NEQ,  // one argument
  OP_ITERATE, OP_ITERATOR_VALUE,                                              // one argument
  OP_NOT, OP_NEGATE,                                                          // none
  OP_END
};

// Number of operand bytes following the opcode (closures add their upvalue pairs).
inline int operandBytes(uint8_t op) {
  switch (op) {
    case OP_LOAD_LOCAL: case OP_STORE_LOCAL: case OP_LOAD_UPVALUE: case OP_STORE_UPVALUE:
    case OP_LOAD_FIELD_THIS: case OP_STORE_FIELD_THIS: case OP_LOAD_FIELD: case OP_STORE_FIELD:
    case OP_CLASS:
      return 1;
    case OP_CONSTANT: case OP_LOAD_MODULE_VAR: case OP_STORE_MODULE_VAR: case OP_JUMP:
    case OP_LOOP: case OP_JUMP_IF: case OP_AND: case OP_OR: case OP_METHOD_INSTANCE:
    case OP_METHOD_STATIC: case OP_IMPORT_MODULE: case OP_IMPORT_VARIABLE: case OP_CLOSURE:
      return 2;
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_LT: case OP_GT: case OP_LTE:
    case OP_GTE: case OP_EQ: case OP_NEQ: case OP_ITERATE: case OP_ITERATOR_VALUE: case OP_NOT:
    case OP_NEGATE:
      return 2;
    default:
      if (op >= OP_CALL_0 && op <= OP_SUPER_16) return 2;
      return 0;
  }
}

}  // namespace wren
