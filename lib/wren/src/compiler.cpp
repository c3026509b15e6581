// Single-pass compiler: a Pratt parser that emits bytecode straight into function objects.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "lexer.h"
#include "opcodes.h"
#include "vm.h"

namespace wren {
namespace {

constexpr int kMaxParameters = 16;
constexpr int kMaxLocals = 256;
constexpr int kMaxFields = 255;
constexpr int kMaxNameLength = 64;
constexpr size_t kMaxCodeLength = 0x7fffffff;  // bytes of one function's code
// The parser recurses once per nesting level; beyond this much stack it reports an error
// instead, which keeps hostile sources from overflowing the host thread's stack.
constexpr uintptr_t kMaxParserStack = 1024 * 1024;

// The order carries meaning: parsePrecedence compares these values as numbers, and callers add 1
// to ask for the next tighter level. PREC_TERM + 1 is PREC_FACTOR, so inserting or moving an entry
// changes how operands group.
enum Prec {
  PREC_NONE, PREC_LOWEST, PREC_ASSIGNMENT, PREC_CONDITIONAL, PREC_LOGICAL_OR, PREC_LOGICAL_AND,
  PREC_EQUALITY, PREC_IS, PREC_COMPARISON, PREC_BITWISE_OR, PREC_BITWISE_XOR, PREC_BITWISE_AND,
  PREC_BITWISE_SHIFT, PREC_RANGE, PREC_TERM, PREC_FACTOR, PREC_UNARY, PREC_CALL, PREC_PRIMARY
};

// The kind decides the text that signatureText builds, and that text is the method's identity.
// `foo`, `foo()` and `foo=(_)` are therefore three different methods.
enum class SigType { Method, Getter, Setter, Subscript, SubscriptSetter, Initializer };

struct Signature {
  std::string name;
  SigType type = SigType::Getter;
  int arity = 0;
};

// An arity of 3 gives "_,_,_" and an arity of 0 gives an empty string, so a call without arguments
// reads `name()`.
std::string parameterText(int arity) {
  std::string out;
  for (int i = 0; i < arity; ++i) out += i == 0 ? "_" : ",_";
  return out;
}

// Definitions and calls both build their symbol from this text, so the two sides must agree on it
// exactly. An Initializer named new with arity 1 gives "init new(_)", which cannot collide with
// the plain method "new(_)".
std::string signatureText(const Signature& sig) {
  switch (sig.type) {
    case SigType::Method: return sig.name + "(" + parameterText(sig.arity) + ")";
    case SigType::Getter: return sig.name;
    case SigType::Setter: return sig.name + "=(_)";
    case SigType::Subscript: return "[" + parameterText(sig.arity) + "]";
    // The assigned value is counted in the arity, so it is taken off the bracket part: `a[1] = 2`
    // has arity 2 and gives "[_]=(_)".
    case SigType::SubscriptSetter: return "[" + parameterText(sig.arity - 1) + "]=(_)";
    case SigType::Initializer: return "init " + sig.name + "(" + parameterText(sig.arity) + ")";
  }
  return sig.name;
}

// Net change in stack height made by one instruction, which emitOp adds to numSlots. A wrong entry
// makes maxSlots wrong for each function that uses the opcode.
int stackEffect(uint8_t op) {
  // A call consumes the receiver and its arguments and leaves one result. OP_CALL_2 takes three
  // values and leaves one, hence -2.
  if (op >= OP_CALL_0 && op <= OP_CALL_16) return -(op - OP_CALL_0);
  if (op >= OP_SUPER_0 && op <= OP_SUPER_16) return -(op - OP_SUPER_0);
  switch (op) {
    case OP_CONSTANT: case OP_NULL: case OP_FALSE: case OP_TRUE: case OP_LOAD_LOCAL:
    case OP_LOAD_UPVALUE: case OP_LOAD_MODULE_VAR: case OP_LOAD_FIELD_THIS: case OP_CLOSURE:
    case OP_IMPORT_MODULE: case OP_IMPORT_VARIABLE:
      return 1;
    case OP_STORE_FIELD: case OP_POP: case OP_JUMP_IF: case OP_AND: case OP_OR:
    case OP_CLOSE_UPVALUE: case OP_CLASS: case OP_FOREIGN_CLASS: case OP_ADD: case OP_SUB:
    case OP_MUL: case OP_DIV: case OP_LT: case OP_GT: case OP_LTE: case OP_GTE: case OP_EQ:
    case OP_NEQ: case OP_ITERATE: case OP_ITERATOR_VALUE:
      return -1;
    case OP_END_CLASS: case OP_METHOD_INSTANCE: case OP_METHOD_STATIC:
      return -2;
    // Neutral instructions land here. Stores to variables are among them: they leave the stored
    // value in place, which is what lets an assignment be used as an expression.
    default:
      return 0;
  }
}

// A local's position in Compiler::locals is its stack slot at run time. Setting isUpvalue makes
// discardLocals close the variable instead of popping it, so closures that captured it keep its
// value.
struct Local {
  std::string name;
  int depth;
  bool isUpvalue;
};

// Tells the enclosing function where to find a captured variable: with isLocal set, index is one
// of its own local slots, otherwise it is a position in its own upvalue list.
struct UpvalueInfo {
  bool isLocal;
  int index;
};

// Lives in the C++ frame of whileStatement or forStatement and is linked through enclosing. The
// breaks list holds operand offsets of forward jumps that endLoop patches once the end of the loop
// is known.
struct Loop {
  int start = 0;
  int scopeDepth = 0;
  std::vector<int> breaks;
  Loop* enclosing = nullptr;
};

enum class VarScope { Local, Upvalue, Module };

// An index of -1 means the name was not found, and scope then has no meaning, so callers test
// index first.
struct Variable {
  int index = -1;
  VarScope scope = VarScope::Local;
};

// One key from a `#` line. A grouped line such as `#g(a, b = 2)` yields two entries that share the
// group; value stays null for a key written without `=`. Entries without the runtime mark are
// parsed and then dropped by buildAttributeMap.
struct Attribute {
  bool hasGroup = false;
  std::string group;
  std::string key;
  Value value = kNull;
  bool runtime = false;
};

// Remembers a use of a module variable that had no definition yet. Later source may still define
// it, so the decision to report it waits until compileSource has read everything.
struct ImplicitUse {
  int symbol;
  std::string name;
  int line;
};

// State of the class body being parsed, held in the frame of classDefinition and reached by method
// compilers through enclosingClass. The garbage collector does not look in here, so the two
// attribute maps are kept alive through Parser::roots.
struct ClassInfo {
  std::string name;
  bool isForeign = false;
  std::vector<std::string> fields;
  bool inStatic = false;
  Signature* signature = nullptr;
  std::set<std::string> methods;
  std::set<std::string> staticMethods;
  Value classAttributes = kNull;
  Value methodAttributes = kNull;
  Compiler* classCompiler = nullptr;
};

// Shared by the whole chain of Compiler objects for one source, so a nested function continues
// reading exactly where its parent stopped. The token window has two tokens of lookahead because
// allowLineBeforeDot must see past a newline.
struct Parser {
  WrenVM* vm;
  ObjModule* module;
  std::unique_ptr<Lexer> lexer;
  Token previous;
  Token current;
  Token next;
  bool printErrors = true;
  bool hasError = false;
  // Heap values that the collector could not reach otherwise while compiling. Entries are added
  // and not removed, so they stay alive until the parse is over.
  std::vector<Value> roots;
  std::vector<ImplicitUse> implicitUses;
  uintptr_t stackBase = 0;
  bool tooDeepReported = false;
};

uintptr_t currentFrame() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

// One instance per function being compiled, linked to the enclosing function through parent. The
// VM's compiler pointer refers to the innermost one, and objects live in C++ frames, so
// construction and end() must nest strictly. Copying is disabled because children and the VM hold
// raw pointers to it.
struct Compiler {
  Compiler(Parser* parser, Compiler* parent, bool isMethod);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Tokens and errors.
  void printError(int line, const std::string& label, const std::string& message);
  void error(const std::string& message);
  void nextToken();
  bool match(Tok type);
  void consume(Tok type, const char* message);
  bool matchLine();
  void ignoreNewlines() { matchLine(); }
  void consumeLine(const char* message);
  void allowLineBeforeDot();
  // Reports (once) and skips to the end when the parser's recursion has used too much stack.
  bool tooDeep();
  std::string tokenName(const Token& t) const { return std::string(t.start, static_cast<size_t>(t.length)); }

  // Emission.
  int emitByte(int byte);
  void emitOp(uint8_t op);
  void emitByteArg(uint8_t op, int arg);
  void emitShortArg(uint8_t op, int arg);
  void emitShort(int arg);
  int emitJump(uint8_t op);
  void patchJump(int offset);
  void emitLoop(int start);
  int addConstant(Value value);
  void emitConstant(Value value) { emitShortArg(OP_CONSTANT, addConstant(value)); }
  Value rootedString(const std::string& text);
  void emitClosure(ObjFn* fn, const std::vector<UpvalueInfo>& ups);
  ObjFn* end(const std::string& debugName);

  // Variables and scopes.
  int declareVariable(const Token& token);
  int addLocal(const std::string& name);
  void defineVariable(int symbol);
  void pushScope() { ++scopeDepth; }
  void popScope();
  int discardLocals(int depth);
  int resolveLocal(const std::string& name) const;
  int addUpvalue(bool isLocal, int index);
  int resolveUpvalue(const std::string& name);
  Variable resolveNonModule(const std::string& name);
  void loadVariable(Variable v);
  void storeVariable(Variable v);
  void loadThis();
  void loadCoreVariable(const char* name);
  ClassInfo* enclosingClassInfo() const;

  // Expressions.
  void expression() { parsePrecedence(PREC_LOWEST); }
  void parsePrecedence(int precedence);
  bool prefix(Tok type, bool canAssign);
  void infix(Tok type, bool canAssign);
  static int infixPrecedence(Tok type);
  void literal();
  void grouping();
  void listLiteral();
  void mapLiteral();
  void unaryOp();
  void infixOp(Tok type);
  void andOp();
  void orOp();
  void conditional();
  void stringInterpolation();
  void nameExpr(bool canAssign);
  void bareName(bool canAssign, Variable v);
  void fieldExpr(bool canAssign);
  void staticFieldExpr(bool canAssign);
  void thisExpr();
  void superExpr(bool canAssign);
  void subscript(bool canAssign);
  void callExpr(bool canAssign);
  void namedCall(bool canAssign, bool isSuper, const Token& name);
  void methodCall(bool isSuper, Signature called);
  void finishArgumentList(Signature& sig);
  void callSignature(bool isSuper, const Signature& sig);
  void callMethod(int arity, const char* signature);
  void validateNumParameters(int arity);
  Signature signatureFromToken(const Token& t, SigType type);

  // Statements and definitions.
  void definition();
  void definitionBody();
  void statement();
  void block();
  bool finishBlock();
  void finishBody();
  void variableDefinition();
  void importStatement();
  void ifStatement();
  void whileStatement();
  void forStatement();
  void returnStatement();
  void breakStatement();
  void continueStatement();
  void endLoop(Loop& loop);
  void classDefinition(bool isForeign, std::vector<Attribute>& attributes);
  bool methodDefinition(ClassInfo& info, Variable classVariable);
  bool methodSignature(Compiler& method, Signature& sig);
  void finishParameterList(Compiler& target, Signature& sig);
  void declareParameter(Compiler& target);
  void createConstructor(const Signature& sig, int initSymbol, Variable classVariable, bool isForeign);
  void parseAttribute(std::vector<Attribute>& out);
  Value attributeValue();
  Value buildAttributeMap(const std::vector<Attribute>& attributes);
  void addMethodAttributes(ClassInfo& info, const std::vector<Attribute>& attrs, const std::string& key);
  void emitAttributes(ClassInfo& info, Variable classVariable);

  Parser* parser;
  WrenVM* vm;
  Compiler* parent;
  // Entry i describes stack slot i, so a declaration has to happen together with code that leaves
  // exactly one value in that slot.
  std::vector<Local> locals;
  std::vector<UpvalueInfo> upvalues;
  // -1 means module level, where declarations become module variables; 0 and above mean locals. A
  // block at module level raises it to 0, so a `var` inside it is a local.
  int scopeDepth;
  // The slots the function's frame uses at this point of the code: slot 0 (receiver or
  // closure), the parameters and locals, and the temporaries of the expression being
  // compiled. Every emitted instruction adds its stack effect (emitOp); the highest count is
  // fn->maxSlots, which the interpreter makes room for before it enters the frame, so nothing
  // inside a frame checks for stack space.
  int numSlots = 1;
  // Belongs to this function alone: a function literal inside a loop starts with null here, so a
  // `break` in it is reported instead of jumping out of another function's code.
  Loop* loop = nullptr;
  ClassInfo* enclosingClass = nullptr;
  bool isMethod;
  bool isInitializer = false;
  ObjFn* fn = nullptr;
  // Maps a typed text key to an index in the constant pool, so that repeated literals share one
  // entry.
  std::unordered_map<std::string, int> constantIndex;
};

Compiler::Compiler(Parser* p, Compiler* parentCompiler, bool method)
    : parser(p), vm(p->vm), parent(parentCompiler), isMethod(method) {
  // The function is created before the VM is pointed at this compiler, because markCompilerRoots
  // reads fn from each compiler in the chain.
  fn = newFn(vm, p->module, 1);
  vm->compiler = this;
  // Slot zero is reserved up front, so the first parameter gets slot 1. In a method that slot is
  // the receiver, found by the ordinary lookup of "this". Its depth of -1 keeps it out of the
  // duplicate check for parameters.
  locals.push_back(Local{method ? "this" : "", -1, false});
  scopeDepth = parent == nullptr ? -1 : 0;
  // A function literal in a method inherits the class, which lets it use fields and calls on
  // `this`. For a real method, methodDefinition overwrites this with the class being parsed.
  if (parent != nullptr) enclosingClass = parent->enclosingClass;
}

Compiler::~Compiler() {
  // After a normal end() the pointer has already moved on and this does nothing. It matters when a
  // compiler is abandoned, as when methodDefinition returns early on a bad signature.
  if (vm->compiler == this) vm->compiler = parent;
}

// Called with the innermost compiler. The module and roots are marked once because the whole chain
// shares one parser, while each unfinished function is marked by walking the parents.
void markCompilerRoots(WrenVM*, Compiler* compiler, const std::function<void(Obj*)>& mark) {
  if (compiler == nullptr) return;
  Parser* parser = compiler->parser;
  mark(&parser->module->obj);
  for (Value v : parser->roots) {
    if (isObj(v)) mark(asObjPtr(v));
  }
  for (Compiler* c = compiler; c != nullptr; c = c->parent) mark(&c->fn->obj);
}

// ---- Tokens and errors ------------------------------------------------------------------

void Compiler::printError(int line, const std::string& label, const std::string& message) {
  // The flag is set before the test for printing, so a compile with printing turned off still
  // fails and compileSource still returns null.
  parser->hasError = true;
  if (!parser->printErrors || vm->config.errorFn == nullptr) return;
  std::string text = label + ": " + message;
  const char* module = parser->module->name != nullptr ? parser->module->name->chars : "<unknown>";
  vm->config.errorFn(vm, WREN_ERROR_COMPILE, module, line, text.c_str());
}

// Reports at the token consumed last, so callers must have advanced onto the offending token
// first.
void Compiler::error(const std::string& message) {
  const Token& t = parser->previous;
  // The lexer sends its own messages through the callback set up in compileSource, so a second
  // message for the same token would be noise.
  if (t.type == Tok::Error) return;
  if (t.type == Tok::Line) {
    printError(t.line, "Error at newline", message);
  } else if (t.type == Tok::Eof) {
    printError(t.line, "Error at end of file", message);
  } else {
    std::string text(t.start, static_cast<size_t>(t.length));
    if (text.size() > 64) text = text.substr(0, 64) + "...";
    printError(t.line, "Error at '" + text + "'", message);
  }
}

// Shifts the window by one: previous takes current, current takes next, and a new token is read.
// Once current is the end of file the lexer is not asked again, so calling this repeatedly at the
// end just keeps yielding Eof.
void Compiler::nextToken() {
  parser->previous = std::move(parser->current);
  // This is a copy and not a move because at the end of file next is not refilled and is read
  // again by later calls.
  parser->current = parser->next;
  if (parser->current.type == Tok::Eof) return;
  parser->next = parser->lexer->next();
}

bool Compiler::match(Tok type) {
  if (parser->current.type != type) return false;
  nextToken();
  return true;
}

// The token is consumed even when it is wrong. For `(1 2)`, the 2 is taken and reported, and as
// `)` comes right after it, that is skipped too and parsing resumes behind the group.
void Compiler::consume(Tok type, const char* message) {
  nextToken();
  if (parser->previous.type != type) {
    error(message);
    if (parser->current.type == type) nextToken();
  }
}

// Swallows a whole run of newline tokens and tells whether there was at least one, which callers
// use to tell a separator from its absence.
bool Compiler::matchLine() {
  if (!match(Tok::Line)) return false;
  while (match(Tok::Line)) {
  }
  return true;
}

void Compiler::consumeLine(const char* message) {
  consume(Tok::Line, message);
  ignoreNewlines();
}

bool Compiler::tooDeep() {
  // Relies on a stack that grows toward lower addresses, so the distance from the base in
  // compileSource is base minus the current frame. The measure is real stack use and not a count
  // of levels.
  if (parser->stackBase - currentFrame() < kMaxParserStack) return false;
  if (!parser->tooDeepReported) error("Code is nested too deeply.");
  // The unwinding levels would each report a missing closing token; one error is enough.
  parser->tooDeepReported = true;
  // Draining the tokens to Eof below makes the loops of the callers stop. hasError is set directly
  // as well, since error() stays silent when the last token was an Error token.
  parser->printErrors = false;
  parser->hasError = true;
  while (parser->current.type != Tok::Eof) nextToken();
  return true;
}

void Compiler::allowLineBeforeDot() {
  // Lets a chain continue on the next line, as in `list` newline `.map`. The newline is dropped
  // only when a dot follows, since otherwise it ends the statement.
  if (parser->current.type == Tok::Line && parser->next.type == Tok::Dot) nextToken();
}

// ---- Emission ---------------------------------------------------------------------------

int Compiler::emitByte(int byte) {
  // Jumps and loop starts are int offsets into the code, so it may not pass what one holds.
  if (fn->code.size() >= kMaxCodeLength) throw std::bad_alloc();
  fn->code.push_back(static_cast<uint8_t>(byte));
  fn->lines.push_back(parser->previous.line);
  return static_cast<int>(fn->code.size()) - 1;
}

// The way to emit an opcode whose effect should count: it updates numSlots and raises maxSlots,
// the highest height seen, when needed.
void Compiler::emitOp(uint8_t op) {
  emitByte(op);
  numSlots += stackEffect(op);
  if (numSlots > fn->maxSlots) fn->maxSlots = numSlots;
}

void Compiler::emitByteArg(uint8_t op, int arg) {
  emitOp(op);
  emitByte(arg);
}

// High byte first: 0x1234 is written as 0x12, 0x34. patchJump writes its operand in the same
// order.
void Compiler::emitShort(int arg) {
  emitByte((arg >> 8) & 0xff);
  emitByte(arg & 0xff);
}

void Compiler::emitShortArg(uint8_t op, int arg) {
  emitOp(op);
  emitShort(arg);
}

// Writes a two-byte placeholder and returns the offset of its first byte for patchJump. With the
// opcode at 10, the operand is at 11 and 12, and 11 is returned.
int Compiler::emitJump(uint8_t op) {
  emitOp(op);
  emitByte(0xff);
  return emitByte(0xff) - 1;
}

void Compiler::patchJump(int offset) {
  // The distance counts from the byte after the operand. With offset 11 and a code size of 20 the
  // jump is 7, because execution continues at 13 and 13 + 7 = 20.
  int jump = static_cast<int>(fn->code.size()) - offset - 2;
  if (jump > 0xffff) error("Too much code to jump over.");
  fn->code[static_cast<size_t>(offset)] = static_cast<uint8_t>((jump >> 8) & 0xff);
  fn->code[static_cast<size_t>(offset) + 1] = static_cast<uint8_t>(jump & 0xff);
}

void Compiler::emitLoop(int start) {
  emitOp(OP_LOOP);
  // Computed after the opcode was written; the 2 covers the operand still to come. With start 10
  // and OP_LOOP at 30, the size is 31 and the offset 23: the position after the operand is 33, and
  // 33 - 23 = 10.
  int offset = static_cast<int>(fn->code.size()) - start + 2;
  if (offset > 0xffff) error("Too much code to jump over.");
  emitShort(offset);
}

// Returns an index that fits the two-byte operand. Numbers, null and booleans use keys starting
// with "n" and strings use "s", so a string holding digits cannot match a number. Other objects,
// such as functions, get no key and are appended each time.
int Compiler::addConstant(Value value) {
  // Once an error has been recorded, a full pool no longer reports itself for each further
  // constant. Index 0 is good enough because the function will not be run.
  if (parser->hasError && fn->constants.size() >= 65536) return 0;
  std::string key;
  if (isNum(value) || !isObj(value)) {
    key = "n" + std::to_string(value);
  } else if (isString(value)) {
    ObjString* s = asString(value);
    key = "s" + std::string(s->chars, s->length);
  }
  if (!key.empty()) {
    auto it = constantIndex.find(key);
    if (it != constantIndex.end()) return it->second;
  }
  if (fn->constants.size() >= 65536) {
    error("A function may only contain 65536 unique constants.");
    return 0;
  }
  fn->constants.push_back(value);
  int index = static_cast<int>(fn->constants.size()) - 1;
  if (!key.empty()) constantIndex.emplace(std::move(key), index);
  return index;
}

// Roots the new string at once, because a later allocation may trigger a collection before the
// string has reached a constant pool.
Value Compiler::rootedString(const std::string& text) {
  Value v = stringValue(vm, text);
  parser->roots.push_back(v);
  return v;
}

// Writes the instruction, then two bytes per captured variable in the order of the upvalue list.
// That order has to stay as it is, since the body refers to captures by position. Both addUpvalue
// and the local limit keep index within one byte.
void Compiler::emitClosure(ObjFn* function, const std::vector<UpvalueInfo>& ups) {
  emitShortArg(OP_CLOSURE, addConstant(objVal(function)));
  for (const UpvalueInfo& up : ups) {
    emitByte(up.isLocal ? 1 : 0);
    emitByte(up.index);
  }
}

ObjFn* Compiler::end(const std::string& debugName) {
  emitByte(OP_END);
  fn->debugName = debugName;
  // Known only now, since captures are added while the body is being parsed.
  fn->numUpvalues = static_cast<int>(upvalues.size());
  // From here the compiler chain no longer marks this function. The caller has to store it
  // somewhere reachable before allocating on the VM heap: emitClosure puts it in the parent's
  // constants, and compileSource roots it.
  vm->compiler = parent;
  return fn;
}

// ---- Variables --------------------------------------------------------------------------

int Compiler::addLocal(const std::string& name) {
  locals.push_back(Local{name, scopeDepth, false});
  return static_cast<int>(locals.size()) - 1;
}

// Returns a module symbol at module level and a stack slot otherwise. It yields -1 only when the
// local limit is hit, and then the caller must pop the value that has no slot. Other errors return
// a usable index so that parsing can go on.
int Compiler::declareVariable(const Token& token) {
  std::string name = tokenName(token);
  if (name.size() > kMaxNameLength) error("Variable name cannot be longer than 64 characters.");
  // The negative results stand for a full table, a name defined before, and a name used earlier in
  // a way that this definition comes too late for. For the last two the existing symbol is looked
  // up, so later uses still resolve.
  if (scopeDepth == -1) {
    int line = -1;
    int symbol = wren::defineVariable(vm, parser->module, name, kNull, &line);
    if (symbol == -1) {
      error("Too many module variables defined.");
    } else if (symbol == -2) {
      error("Module variable is already defined.");
      symbol = findVariable(parser->module, name);
    } else if (symbol == -3) {
      char buffer[200];
      std::snprintf(buffer, sizeof buffer,
                    "Variable '%s' referenced before this definition (first use at line %d).",
                    name.substr(0, 100).c_str(), line);
      error(buffer);
      symbol = findVariable(parser->module, name);
    }
    return symbol < 0 ? 0 : symbol;
  }
  for (int i = static_cast<int>(locals.size()) - 1; i >= 0; --i) {
    const Local& local = locals[static_cast<size_t>(i)];
    // Stops at the first local of an outer scope, so shadowing is allowed while a repeat in the
    // same scope is not. Parameters and the top level of the body share depth 0, so `var x` there
    // clashes with a parameter x.
    if (local.depth < scopeDepth) break;
    if (local.name == name) {
      error("Variable is already declared in this scope.");
      return i;
    }
  }
  if (locals.size() >= kMaxLocals) {
    error("Cannot declare more than 256 variables in one scope.");
    return -1;
  }
  return addLocal(name);
}

// A local needs no code, because its value already lies in its slot. At module level the value is
// stored and then popped, as the store leaves it on the stack.
void Compiler::defineVariable(int symbol) {
  if (scopeDepth >= 0) return;
  emitShortArg(OP_STORE_MODULE_VAR, symbol);
  emitOp(OP_POP);
}

// Emits the code that removes locals at the given depth or deeper, and returns how many. It
// changes neither locals nor numSlots, because break and continue leave the scope at run time
// while the parser is still inside it. Slot zero is not touched.
int Compiler::discardLocals(int depth) {
  int count = 0;
  for (int i = static_cast<int>(locals.size()) - 1; i >= 1; --i) {
    const Local& local = locals[static_cast<size_t>(i)];
    if (local.depth < depth) break;
    emitByte(local.isUpvalue ? OP_CLOSE_UPVALUE : OP_POP);
    ++count;
  }
  return count;
}

void Compiler::popScope() {
  int popped = discardLocals(scopeDepth);
  locals.resize(locals.size() - static_cast<size_t>(popped));
  // discardLocals wrote raw bytes, so the stack count is corrected here by the same number.
  numSlots -= popped;
  --scopeDepth;
}

int Compiler::resolveLocal(const std::string& name) const {
  // Searches from the newest local back, so an inner declaration hides an outer one of the same
  // name.
  for (int i = static_cast<int>(locals.size()) - 1; i >= 0; --i) {
    if (locals[static_cast<size_t>(i)].name == name) return i;
  }
  return -1;
}

int Compiler::addUpvalue(bool isLocal, int index) {
  // Reusing an existing entry makes two mentions of a variable share one capture, and keeps
  // repeats from using up the 256 positions.
  for (size_t i = 0; i < upvalues.size(); ++i) {
    if (upvalues[i].isLocal == isLocal && upvalues[i].index == index) return static_cast<int>(i);
  }
  if (upvalues.size() >= 256) {
    error("A function may only capture 256 upvalues.");
    return 0;
  }
  upvalues.push_back(UpvalueInfo{isLocal, index});
  return static_cast<int>(upvalues.size()) - 1;
}

// Walks outward and adds a capture in each function it passes. If h is inside g inside f and uses
// f's slot 2, g records (local, 2) as its upvalue 0 and h records (not local, 0).
int Compiler::resolveUpvalue(const std::string& name) {
  if (parent == nullptr) return -1;
  // A method body does not see the locals around its class, except names starting with an
  // underscore. That exception is what lets methods reach static fields, which staticFieldExpr
  // keeps as locals around the class body.
  if (isMethod && (name.empty() || name[0] != '_')) return -1;
  int local = parent->resolveLocal(name);
  if (local != -1) {
    // Marks the variable in the function that owns it, so that its scope exit closes it.
    parent->locals[static_cast<size_t>(local)].isUpvalue = true;
    return addUpvalue(true, local);
  }
  int up = parent->resolveUpvalue(name);
  if (up != -1) return addUpvalue(false, up);
  return -1;
}

Variable Compiler::resolveNonModule(const std::string& name) {
  Variable v;
  v.index = resolveLocal(name);
  if (v.index != -1) {
    v.scope = VarScope::Local;
    return v;
  }
  v.index = resolveUpvalue(name);
  v.scope = VarScope::Upvalue;
  return v;
}

void Compiler::loadVariable(Variable v) {
  switch (v.scope) {
    case VarScope::Local: emitByteArg(OP_LOAD_LOCAL, v.index); break;
    case VarScope::Upvalue: emitByteArg(OP_LOAD_UPVALUE, v.index); break;
    case VarScope::Module: emitShortArg(OP_LOAD_MODULE_VAR, v.index); break;
  }
}

void Compiler::storeVariable(Variable v) {
  switch (v.scope) {
    case VarScope::Local: emitByteArg(OP_STORE_LOCAL, v.index); break;
    case VarScope::Upvalue: emitByteArg(OP_STORE_UPVALUE, v.index); break;
    case VarScope::Module: emitShortArg(OP_STORE_MODULE_VAR, v.index); break;
  }
}

void Compiler::loadThis() {
  Variable v = resolveNonModule("this");
  if (v.index == -1) {
    // A value is pushed even when there is no receiver, so the stack count of the surrounding
    // expression stays correct.
    emitOp(OP_NULL);
    return;
  }
  loadVariable(v);
}

void Compiler::loadCoreVariable(const char* name) {
  int symbol = findVariable(parser->module, name);
  // A module that does not have the name yet, for instance because its class is defined further
  // down, gets an implicit declaration whose symbol can be used right away.
  if (symbol < 0) symbol = declareImplicitVariable(vm, parser->module, name, parser->previous.line);
  emitShortArg(OP_LOAD_MODULE_VAR, symbol < 0 ? 0 : symbol);
}

ClassInfo* Compiler::enclosingClassInfo() const { return enclosingClass; }

// ---- Expressions ------------------------------------------------------------------------

int Compiler::infixPrecedence(Tok type) {
  switch (type) {
    case Tok::LeftParen: return PREC_NONE;
    case Tok::LeftBracket: case Tok::Dot: return PREC_CALL;
    case Tok::DotDot: case Tok::DotDotDot: return PREC_RANGE;
    case Tok::Star: case Tok::Slash: case Tok::Percent: return PREC_FACTOR;
    case Tok::Plus: case Tok::Minus: return PREC_TERM;
    case Tok::LtLt: case Tok::GtGt: return PREC_BITWISE_SHIFT;
    case Tok::Pipe: return PREC_BITWISE_OR;
    case Tok::Caret: return PREC_BITWISE_XOR;
    case Tok::Amp: return PREC_BITWISE_AND;
    case Tok::PipePipe: return PREC_LOGICAL_OR;
    case Tok::AmpAmp: return PREC_LOGICAL_AND;
    // Lower than the logical operators, so `a || b ? c : d` tests the whole `a || b`.
    case Tok::Question: return PREC_ASSIGNMENT;
    case Tok::Lt: case Tok::Gt: case Tok::LtEq: case Tok::GtEq: return PREC_COMPARISON;
    case Tok::EqEq: case Tok::BangEq: return PREC_EQUALITY;
    case Tok::Is: return PREC_IS;
    // PREC_NONE is below PREC_LOWEST, so a token that is not an infix operator ends the loop in
    // parsePrecedence.
    default: return PREC_NONE;
  }
}

// Parses one prefix expression, then takes infix operators that bind at least as tightly as asked.
// In `1 + 2 * 3` the right side of + is parsed from PREC_FACTOR, so it takes `* 3` and the
// multiplication is emitted before the addition. Operands are emitted as they are read, so the
// code comes out in stack order.
void Compiler::parsePrecedence(int precedence) {
  if (tooDeep()) return;
  nextToken();
  // Assignment is allowed only where a loose expression is expected. In `a + b = c` the b is
  // parsed at PREC_FACTOR, so the `=` is left over and becomes an error.
  bool canAssign = precedence <= PREC_CONDITIONAL;
  if (!prefix(parser->previous.type, canAssign)) {
    error("Expected expression.");
    return;
  }
  while (precedence <= infixPrecedence(parser->current.type)) {
    nextToken();
    infix(parser->previous.type, canAssign);
  }
}

// Returns false without emitting anything when the token cannot begin an expression; the caller
// reports it.
bool Compiler::prefix(Tok type, bool canAssign) {
  switch (type) {
    case Tok::LeftParen: grouping(); return true;
    case Tok::LeftBracket: listLiteral(); return true;
    case Tok::LeftBrace: mapLiteral(); return true;
    case Tok::Minus: case Tok::Bang: case Tok::Tilde: unaryOp(); return true;
    case Tok::False: case Tok::True: case Tok::Null: case Tok::Number: case Tok::String:
      literal();
      return true;
    case Tok::Interpolation: stringInterpolation(); return true;
    case Tok::Name: nameExpr(canAssign); return true;
    case Tok::Field: fieldExpr(canAssign); return true;
    case Tok::StaticField: staticFieldExpr(canAssign); return true;
    case Tok::This: thisExpr(); return true;
    case Tok::Super: superExpr(canAssign); return true;
    default: return false;
  }
}

void Compiler::infix(Tok type, bool canAssign) {
  switch (type) {
    case Tok::LeftBracket: subscript(canAssign); break;
    case Tok::Dot: callExpr(canAssign); break;
    case Tok::AmpAmp: andOp(); break;
    case Tok::PipePipe: orOp(); break;
    case Tok::Question: conditional(); break;
    default: infixOp(type); break;
  }
}

void Compiler::literal() {
  const Token& t = parser->previous;
  switch (t.type) {
    case Tok::False: emitOp(OP_FALSE); break;
    case Tok::True: emitOp(OP_TRUE); break;
    case Tok::Null: emitOp(OP_NULL); break;
    case Tok::Number: emitConstant(numVal(t.number)); break;
    default: emitConstant(rootedString(t.text)); break;
  }
}

void Compiler::grouping() {
  expression();
  consume(Tok::RightParen, "Expect ')' after expression.");
}

// The list stays on the stack while it is filled: each addCore_ call consumes the list and an
// element, and its result is the receiver of the next call.
void Compiler::listLiteral() {
  loadCoreVariable("List");
  callMethod(0, "new()");
  do {
    ignoreNewlines();
    // Checked after a comma too, so a trailing comma and an empty list are both accepted.
    if (parser->current.type == Tok::RightBracket) break;
    expression();
    callMethod(1, "addCore_(_)");
  } while (match(Tok::Comma));
  ignoreNewlines();
  consume(Tok::RightBracket, "Expect ']' after list elements.");
}

void Compiler::mapLiteral() {
  loadCoreVariable("Map");
  callMethod(0, "new()");
  do {
    ignoreNewlines();
    if (parser->current.type == Tok::RightBrace) break;
    // Keys are parsed tightly so that a conditional cannot take the `:` that separates key and
    // value. A key with a binary operator needs parentheses.
    parsePrecedence(PREC_UNARY);
    consume(Tok::Colon, "Expect ':' after map key.");
    ignoreNewlines();
    expression();
    callMethod(2, "addCore_(_,_)");
  } while (match(Tok::Comma));
  ignoreNewlines();
  consume(Tok::RightBrace, "Expect '}' after map entries.");
}

void Compiler::unaryOp() {
  // The operator text is taken first, because skipping newlines and parsing the operand replace
  // the previous token.
  std::string name = tokenName(parser->previous);
  ignoreNewlines();
  // One level above unary is PREC_CALL, so `-a.b` negates the result of `a.b` and does not call b
  // on `-a`.
  parsePrecedence(PREC_UNARY + 1);
  callMethod(0, name.c_str());
}

void Compiler::infixOp(Tok type) {
  std::string name = tokenName(parser->previous);
  ignoreNewlines();
  // Asking for one level tighter makes operators group to the left: in `1 - 2 - 3` the right
  // operand stops at the second minus, giving `(1 - 2) - 3`.
  parsePrecedence(infixPrecedence(type) + 1);
  Signature sig{name, SigType::Method, 1};
  callSignature(false, sig);
}

// If the left value is false, the jump skips the right side and that value is the result;
// otherwise it is dropped and the right side takes its place. The stack count goes down by one and
// up by one, leaving one value on both paths.
void Compiler::andOp() {
  ignoreNewlines();
  int jump = emitJump(OP_AND);
  parsePrecedence(PREC_LOGICAL_AND);
  patchJump(jump);
}

void Compiler::orOp() {
  ignoreNewlines();
  int jump = emitJump(OP_OR);
  parsePrecedence(PREC_LOGICAL_OR);
  patchJump(jump);
}

// The condition jump leads to the else branch, and a second jump at the end of the then branch
// skips it. The else part is parsed at PREC_ASSIGNMENT, the level of `?`, so `a ? b : c ? d : e`
// nests to the right.
void Compiler::conditional() {
  ignoreNewlines();
  int ifJump = emitJump(OP_JUMP_IF);
  parsePrecedence(PREC_CONDITIONAL);
  consume(Tok::Colon, "Expect ':' after then branch of conditional operator.");
  ignoreNewlines();
  int elseJump = emitJump(OP_JUMP);
  patchJump(ifJump);
  numSlots -= 1;  // only one branch's value is ever on the stack
  parsePrecedence(PREC_ASSIGNMENT);
  patchJump(elseJump);
}

// Builds a list of the pieces and joins it. For "a%(b)c" the tokens are an Interpolation "a", the
// tokens of b, then a String "c", giving three addCore_ calls before join().
void Compiler::stringInterpolation() {
  loadCoreVariable("List");
  callMethod(0, "new()");
  do {
    // On each round the previous token is the Interpolation just consumed, by the prefix dispatch
    // at first and by the loop condition afterwards.
    emitConstant(rootedString(parser->previous.text));
    callMethod(1, "addCore_(_)");
    ignoreNewlines();
    expression();
    callMethod(1, "addCore_(_)");
    ignoreNewlines();
  } while (match(Tok::Interpolation));
  consume(Tok::String, "Expect end of string interpolation.");
  emitConstant(rootedString(parser->previous.text));
  callMethod(1, "addCore_(_)");
  callMethod(0, "join()");
}

void Compiler::bareName(bool canAssign, Variable v) {
  if (canAssign && match(Tok::Eq)) {
    // The right side is compiled before the store, and the store leaves its value behind as the
    // result of the assignment.
    expression();
    storeVariable(v);
    return;
  }
  loadVariable(v);
  allowLineBeforeDot();
}

void Compiler::nameExpr(bool canAssign) {
  // Copied, because parsing moves the parser's previous token on while the name is still needed.
  Token token = parser->previous;
  std::string name = tokenName(token);
  Variable v = resolveNonModule(name);
  if (v.index != -1) {
    bareName(canAssign, v);
    return;
  }
  // Inside a class, a lower-case name that is no local or capture is taken as a call on `this`,
  // even if a module variable has that name. Other names fall through to the module lookup.
  if (name[0] >= 'a' && name[0] <= 'z' && enclosingClassInfo() != nullptr) {
    loadThis();
    namedCall(canAssign, false, token);
    return;
  }
  v.scope = VarScope::Module;
  v.index = findVariable(parser->module, name);
  if (v.index == -1) {
    v.index = declareImplicitVariable(vm, parser->module, name, token.line);
    if (v.index == -1) {
      error("Too many module variables defined.");
      v.index = 0;
    } else {
      // Using a name before its definition is allowed at first, so functions may refer to later
      // ones. compileSource reports the entries that are still undefined at the end.
      parser->implicitUses.push_back(ImplicitUse{v.index, name, token.line});
    }
  }
  bareName(canAssign, v);
}

// Fields need no declaration: the first mention of a name, read or write, gives it the next index
// in the class. classDefinition patches the final count into the class instruction.
void Compiler::fieldExpr(bool canAssign) {
  ClassInfo* info = enclosingClassInfo();
  int field = 0;
  if (info == nullptr) {
    error("Cannot reference a field outside of a class definition.");
  } else if (info->isForeign) {
    error("Cannot define fields in a foreign class.");
  } else if (info->inStatic) {
    error("Cannot use an instance field in a static method.");
  } else {
    std::string name = tokenName(parser->previous);
    field = -1;
    for (size_t i = 0; i < info->fields.size(); ++i) {
      if (info->fields[i] == name) field = static_cast<int>(i);
    }
    if (field == -1) {
      info->fields.push_back(name);
      field = static_cast<int>(info->fields.size()) - 1;
    }
    // Field operands are one byte and 255 is kept free, so the 256th name is refused.
    if (field >= kMaxFields) {
      error("A class can only have 255 fields.");
      field = 0;
    }
  }
  bool isLoad = true;
  if (canAssign && match(Tok::Eq)) {
    expression();
    isLoad = false;
  }
  // In a method the receiver is in slot zero, so the short instruction is enough. In a function
  // literal `this` is a capture and must be pushed, after the value to be stored, and the store
  // then consumes the instance and leaves the value.
  if (isMethod) {
    emitByteArg(isLoad ? OP_LOAD_FIELD_THIS : OP_STORE_FIELD_THIS, field);
  } else {
    loadThis();
    emitByteArg(isLoad ? OP_LOAD_FIELD : OP_STORE_FIELD, field);
  }
  allowLineBeforeDot();
}

void Compiler::staticFieldExpr(bool canAssign) {
  ClassInfo* info = enclosingClassInfo();
  std::string name = tokenName(parser->previous);
  if (info == nullptr) {
    error("Cannot use a static field outside of a class definition.");
    if (canAssign && match(Tok::Eq)) expression();
    emitOp(OP_NULL);
    return;
  }
  // A static field is a local of the function that contains the class. The first mention adds it
  // there and emits a null into that function's code, not into the method's. This works because
  // the method body is compiled while no temporary values lie on the outer stack.
  Compiler* classCompiler = info->classCompiler;
  if (classCompiler->resolveLocal(name) == -1) {
    if (classCompiler->locals.size() >= kMaxLocals) {
      error("Cannot declare more than 256 variables in one scope.");
    } else {
      classCompiler->addLocal(name);
      classCompiler->emitOp(OP_NULL);
    }
  }
  // Resolved after the local exists, so the method finds it as a capture through the underscore
  // exception in resolveUpvalue.
  Variable v = resolveNonModule(name);
  if (v.index == -1) {
    emitOp(OP_NULL);
    return;
  }
  bareName(canAssign, v);
}

void Compiler::thisExpr() {
  Variable v = resolveNonModule("this");
  if (v.index == -1) {
    error("Cannot use 'this' outside of a method.");
    emitOp(OP_NULL);
    return;
  }
  loadVariable(v);
}

// `super.name` calls the named method, while a bare `super` calls the one with the name of the
// method being compiled. It starts as a getter call, and methodCall turns it into a method call if
// arguments follow.
void Compiler::superExpr(bool canAssign) {
  ClassInfo* info = enclosingClassInfo();
  if (info == nullptr) error("Cannot use 'super' outside of a method.");
  loadThis();
  if (match(Tok::Dot)) {
    consume(Tok::Name, "Expect method name after 'super.'.");
    Token name = parser->previous;
    namedCall(canAssign, true, name);
    return;
  }
  if (info == nullptr || info->signature == nullptr) return;
  Signature called{info->signature->name, SigType::Getter, 0};
  // Keeps the "init " form of the signature, so `super(x)` in a constructor runs the inherited
  // initializer on the present instance and does not create another one.
  if (info->signature->type == SigType::Initializer) {
    if (parser->current.type != Tok::LeftParen) {
      error("A superclass constructor must have an argument list.");
    }
    called.type = SigType::Initializer;
  }
  methodCall(true, called);
}

void Compiler::validateNumParameters(int arity) {
  // Tests for exactly 17 as callers count up one at a time, so a list of 30 parameters gives one
  // error and not fourteen.
  if (arity == kMaxParameters + 1) error("Methods cannot have more than 16 parameters.");
}

Signature Compiler::signatureFromToken(const Token& t, SigType type) {
  Signature sig;
  sig.name = tokenName(t);
  sig.type = type;
  if (sig.name.size() > kMaxNameLength) {
    error("Method names cannot be longer than 64 characters.");
    sig.name.resize(kMaxNameLength);
  }
  return sig;
}

// Expects at least one argument, so methodCall checks for `()` first. subscript does not, which
// makes empty brackets an error.
void Compiler::finishArgumentList(Signature& sig) {
  do {
    ignoreNewlines();
    validateNumParameters(++sig.arity);
    expression();
  } while (match(Tok::Comma));
  ignoreNewlines();
}

// The instruction that calls a method with this signature: a dedicated one for the operators
// and the iteration protocol (see opcodes.h), otherwise the plain call of its arity.
static uint8_t callInstruction(const std::string& signature, int arity) {
  static const struct {
    const char* signature;
    Op op;
  } kSpecial[] = {{"+(_)", OP_ADD}, {"-(_)", OP_SUB}, {"*(_)", OP_MUL}, {"/(_)", OP_DIV},
                  {"<(_)", OP_LT}, {">(_)", OP_GT}, {"<=(_)", OP_LTE}, {">=(_)", OP_GTE},
                  {"==(_)", OP_EQ}, {"!=(_)", OP_NEQ}, {"iterate(_)", OP_ITERATE},
                  {"iteratorValue(_)", OP_ITERATOR_VALUE}, {"!", OP_NOT}, {"-", OP_NEGATE}};
  // The table holds signatures of arity 0 and 1 alone, so longer calls skip the search. Unary and
  // binary minus differ in their text, "-" and "-(_)". These opcodes have the same stack effect as
  // the plain call they replace.
  if (arity <= 1) {
    for (const auto& special : kSpecial) {
      if (signature == special.signature) return special.op;
    }
  }
  return static_cast<uint8_t>(OP_CALL_0 + arity);
}

void Compiler::callSignature(bool isSuper, const Signature& sig) {
  std::string text = signatureText(sig);
  int symbol = methodSymbol(vm, text);
  // Too many arguments have been reported already; the clamp keeps the opcode within its range
  // while parsing continues.
  int arity = sig.arity > kMaxParameters ? kMaxParameters : sig.arity;
  if (isSuper) {
    emitShortArg(static_cast<uint8_t>(OP_SUPER_0 + arity), symbol);
  } else {
    emitShortArg(callInstruction(text, arity), symbol);
  }
}

void Compiler::callMethod(int arity, const char* signature) {
  int symbol = methodSymbol(vm, signature);
  emitShortArg(callInstruction(signature, arity), symbol);
}

// Takes the signature by value, since the arguments found here change its kind and arity.
// Arguments are pushed first and the call is emitted last, when the full signature is known.
void Compiler::methodCall(bool isSuper, Signature called) {
  bool initializer = called.type == SigType::Initializer;
  if (match(Tok::LeftParen)) {
    if (!initializer) called.type = SigType::Method;
    ignoreNewlines();
    if (parser->current.type != Tok::RightParen) finishArgumentList(called);
    consume(Tok::RightParen, "Expect ')' after arguments.");
  }
  // A block after the call becomes one more argument, so `foo(1) {|x| x }` calls "foo(_,_)". As
  // its closure is pushed last, it is the last argument.
  if (match(Tok::LeftBrace)) {
    if (!initializer) called.type = SigType::Method;
    validateNumParameters(++called.arity);
    Compiler fnCompiler(parser, this, false);
    Signature params{"", SigType::Method, 0};
    if (match(Tok::Pipe)) {
      finishParameterList(fnCompiler, params);
      consume(Tok::Pipe, "Expect '|' after function parameters.");
    }
    fnCompiler.fn->arity = params.arity;
    fnCompiler.finishBody();
    // Ended before the closure is emitted, so the VM's compiler pointer is back on this function
    // when it receives the new constant.
    ObjFn* body = fnCompiler.end(signatureText(called) + " block argument");
    emitClosure(body, fnCompiler.upvalues);
  }
  callSignature(isSuper, called);
}

void Compiler::namedCall(bool canAssign, bool isSuper, const Token& name) {
  Signature sig = signatureFromToken(name, SigType::Getter);
  if (canAssign && match(Tok::Eq)) {
    ignoreNewlines();
    sig.type = SigType::Setter;
    sig.arity = 1;
    expression();
    callSignature(isSuper, sig);
  } else {
    methodCall(isSuper, sig);
  }
  allowLineBeforeDot();
}

void Compiler::subscript(bool canAssign) {
  Signature sig{"", SigType::Subscript, 0};
  finishArgumentList(sig);
  consume(Tok::RightBracket, "Expect ']' after arguments.");
  allowLineBeforeDot();
  if (canAssign && match(Tok::Eq)) {
    // The value after `=` is pushed behind the indices as a last argument: `a[1] = 2` starts with
    // arity 1 and ends with 2.
    sig.type = SigType::SubscriptSetter;
    validateNumParameters(++sig.arity);
    expression();
  }
  callSignature(false, sig);
}

void Compiler::callExpr(bool canAssign) {
  ignoreNewlines();
  consume(Tok::Name, "Expect method name after '.'.");
  Token name = parser->previous;
  namedCall(canAssign, false, name);
}

// ---- Statements -------------------------------------------------------------------------

void Compiler::definition() {
  if (tooDeep()) return;
  definitionBody();
}

void Compiler::definitionBody() {
  if (parser->current.type == Tok::Hash) {
    std::vector<Attribute> attributes;
    while (match(Tok::Hash)) parseAttribute(attributes);
    if (match(Tok::Class)) {
      classDefinition(false, attributes);
    } else if (match(Tok::Foreign)) {
      consume(Tok::Class, "Expect 'class' after 'foreign'.");
      classDefinition(true, attributes);
    } else {
      error("Attributes can only specified before a class or a method");
      // Parses the misplaced definition anyway to find further errors. The test for Eof stops the
      // recursion at the end of the source.
      if (parser->current.type != Tok::Eof) definition();
    }
    return;
  }
  std::vector<Attribute> none;
  if (match(Tok::Class)) {
    classDefinition(false, none);
  } else if (match(Tok::Foreign)) {
    consume(Tok::Class, "Expect 'class' after 'foreign'.");
    classDefinition(true, none);
  } else if (match(Tok::Import)) {
    importStatement();
  } else if (match(Tok::Var)) {
    variableDefinition();
  } else {
    statement();
  }
}

void Compiler::variableDefinition() {
  consume(Tok::Name, "Expect variable name.");
  Token name = parser->previous;
  if (match(Tok::Eq)) {
    ignoreNewlines();
    expression();
  } else {
    emitOp(OP_NULL);
  }
  // Declared after the initializer was compiled, so in an inner scope `var a = a` reads the outer
  // a. At that point the value already lies where the new local's slot will be.
  int symbol = declareVariable(name);
  if (scopeDepth < 0) {
    defineVariable(symbol);
  } else if (symbol < 0) {
    emitOp(OP_POP);
  }
}

void Compiler::importStatement() {
  ignoreNewlines();
  consume(Tok::String, "Expect a string after 'import'.");
  int moduleConstant = addConstant(rootedString(parser->previous.text));
  emitShortArg(OP_IMPORT_MODULE, moduleConstant);
  // An import without `for` needs just the loading of the module, so the value it leaves is
  // dropped.
  emitOp(OP_POP);
  if (!match(Tok::For)) return;
  do {
    ignoreNewlines();
    consume(Tok::Name, "Expect variable name.");
    Token source = parser->previous;
    // Without `as` the variable takes the name it has in the other module.
    Token target = source;
    if (match(Tok::As)) {
      consume(Tok::Name, "Expect variable name.");
      target = parser->previous;
    }
    int nameConstant = addConstant(rootedString(tokenName(source)));
    int slot = declareVariable(target);
    emitShortArg(OP_IMPORT_VARIABLE, nameConstant);
    if (scopeDepth < 0) {
      defineVariable(slot);
    } else if (slot < 0) {
      emitOp(OP_POP);
    }
  } while (match(Tok::Comma));
}

void Compiler::statement() {
  if (tooDeep()) return;
  if (match(Tok::Break)) {
    breakStatement();
  } else if (match(Tok::Continue)) {
    continueStatement();
  } else if (match(Tok::For)) {
    forStatement();
  } else if (match(Tok::If)) {
    ifStatement();
  } else if (match(Tok::Return)) {
    returnStatement();
  } else if (match(Tok::While)) {
    whileStatement();
  } else if (match(Tok::LeftBrace)) {
    block();
  } else {
    expression();
    // A statement must leave the stack as it found it, because later locals get their slots by
    // counting.
    emitOp(OP_POP);
  }
}

void Compiler::block() {
  pushScope();
  if (finishBlock()) emitOp(OP_POP);
  popScope();
}

// Accepts `{}`, `{ expression }` on one line, and `{` newline statements `}`. It returns true only
// for the one-line form, where the value is still on the stack and the caller must use or pop it.
bool Compiler::finishBlock() {
  if (match(Tok::RightBrace)) return false;
  if (!matchLine()) {
    expression();
    consume(Tok::RightBrace, "Expect '}' at end of block.");
    return true;
  }
  if (match(Tok::RightBrace)) return false;
  do {
    definition();
    consumeLine("Expect newline after statement.");
  } while (parser->current.type != Tok::RightBrace && parser->current.type != Tok::Eof);
  consume(Tok::RightBrace, "Expect '}' at end of block.");
  return false;
}

// A one-line body returns its expression; a statement body returns null. An initializer returns
// slot zero in both cases, since createConstructor passes that result on as the new instance.
void Compiler::finishBody() {
  bool isExpressionBody = finishBlock();
  if (isInitializer) {
    if (isExpressionBody) emitOp(OP_POP);
    emitByteArg(OP_LOAD_LOCAL, 0);
  } else if (!isExpressionBody) {
    emitOp(OP_NULL);
  }
  emitOp(OP_RETURN);
}

void Compiler::breakStatement() {
  if (loop == nullptr) {
    error("Cannot use 'break' outside of a loop.");
    return;
  }
  // Drops the locals declared inside the loop body but keeps those at the loop's own depth. Code
  // after the break is still parsed with these locals in place, so they are discarded at run time
  // only.
  discardLocals(loop->scopeDepth + 1);
  emitByte(OP_JUMP);
  emitByte(0xff);
  loop->breaks.push_back(emitByte(0xff) - 1);
}

void Compiler::continueStatement() {
  if (loop == nullptr) {
    error("Cannot use 'continue' outside of a loop.");
    return;
  }
  discardLocals(loop->scopeDepth + 1);
  // The same distance as in emitLoop, computed before the opcode is written, so 3 is added for
  // opcode and operand: 30 - 10 + 3 = 23.
  int offset = static_cast<int>(fn->code.size()) - loop->start + 3;
  if (offset > 0xffff) error("Too much code to jump over.");
  emitByte(OP_LOOP);
  emitShort(offset);
}

void Compiler::endLoop(Loop& current) {
  for (int offset : current.breaks) patchJump(offset);
  loop = current.enclosing;
}

void Compiler::ifStatement() {
  consume(Tok::LeftParen, "Expect '(' after 'if'.");
  expression();
  consume(Tok::RightParen, "Expect ')' after if condition.");
  // The jump consumes the condition, so neither branch has to pop it.
  int ifJump = emitJump(OP_JUMP_IF);
  statement();
  if (match(Tok::Else)) {
    int elseJump = emitJump(OP_JUMP);
    patchJump(ifJump);
    statement();
    patchJump(elseJump);
  } else {
    patchJump(ifJump);
  }
}

void Compiler::whileStatement() {
  Loop current;
  // Taken before the condition, so the backward jump evaluates it again on each round.
  current.start = static_cast<int>(fn->code.size());
  current.scopeDepth = scopeDepth;
  current.enclosing = loop;
  consume(Tok::LeftParen, "Expect '(' after 'while'.");
  expression();
  consume(Tok::RightParen, "Expect ')' after while condition.");
  int exitJump = emitJump(OP_JUMP_IF);
  loop = &current;
  statement();
  emitLoop(current.start);
  patchJump(exitJump);
  // Runs after the backward jump was emitted, so breaks land behind the loop, at the same place as
  // a false condition.
  endLoop(current);
}

// Compiles to a loop over two hidden locals, the sequence and the iterator: call iterate(_), leave
// when its result is false, then call iteratorValue(_) to fill the loop variable.
void Compiler::forStatement() {
  pushScope();
  consume(Tok::LeftParen, "Expect '(' after 'for'.");
  consume(Tok::Name, "Expect for loop variable name.");
  Token name = parser->previous;
  consume(Tok::In, "Expect 'in' after loop variable.");
  ignoreNewlines();
  expression();
  // Checked by hand because addLocal has no limit. The sequence was pushed without a slot, so it
  // is popped before giving up.
  if (locals.size() + 2 > kMaxLocals) {
    error("Cannot declare more than 256 variables in one scope. (Not enough space for for-loops internal variables)");
    emitOp(OP_POP);
    --scopeDepth;
    return;
  }
  // The space in the name cannot occur in an identifier, so source code can neither read nor
  // shadow this local; the same holds for the iterator.
  int seqSlot = addLocal("seq ");
  // The iterator starts as null, which is the argument of the first iterate(_) call.
  emitOp(OP_NULL);
  int iterSlot = addLocal("iter ");
  consume(Tok::RightParen, "Expect ')' after loop expression.");
  Loop current;
  current.start = static_cast<int>(fn->code.size());
  current.scopeDepth = scopeDepth;
  current.enclosing = loop;
  emitByteArg(OP_LOAD_LOCAL, seqSlot);
  emitByteArg(OP_LOAD_LOCAL, iterSlot);
  callMethod(1, "iterate(_)");
  // The store leaves the value on the stack, and the conditional jump then tests and consumes it.
  emitByteArg(OP_STORE_LOCAL, iterSlot);
  int exitJump = emitJump(OP_JUMP_IF);
  emitByteArg(OP_LOAD_LOCAL, seqSlot);
  emitByteArg(OP_LOAD_LOCAL, iterSlot);
  callMethod(1, "iteratorValue(_)");
  // The loop variable gets a scope of its own that ends before the backward jump. A closure made
  // in one round therefore keeps that round's variable and does not share it with the next.
  pushScope();
  if (declareVariable(name) < 0) emitOp(OP_POP);
  loop = &current;
  statement();
  popScope();
  emitLoop(current.start);
  patchJump(exitJump);
  endLoop(current);
  // Comes after the breaks are patched, so both ways out run the code that removes the hidden
  // locals.
  popScope();
}

void Compiler::returnStatement() {
  // A newline right after `return` means no value: an initializer gives back its instance, other
  // functions give null.
  if (parser->current.type == Tok::Line) {
    if (isInitializer) {
      emitByteArg(OP_LOAD_LOCAL, 0);
    } else {
      emitOp(OP_NULL);
    }
  } else {
    if (isInitializer) error("A constructor cannot return a value.");
    expression();
  }
  emitOp(OP_RETURN);
}

// ---- Classes ----------------------------------------------------------------------------

Value Compiler::attributeValue() {
  // Advances first, so on a bad token the error points at that token. An identifier is stored as a
  // string, so `#a = b` and `#a = "b"` give the same value.
  nextToken();
  const Token& t = parser->previous;
  switch (t.type) {
    case Tok::True: return kTrue;
    case Tok::False: return kFalse;
    case Tok::Number: return numVal(t.number);
    case Tok::String: return rootedString(t.text);
    case Tok::Name: return rootedString(tokenName(t));
    default:
      error("Expect a Bool, Num, String or Identifier literal for an attribute value.");
      return kNull;
  }
}

// Handles `#key`, `#key = value` and `#group(key, key = value)`, after the caller has consumed the
// `#`. A `!` in front of the name marks the whole line for use at run time, including the members
// of a group.
void Compiler::parseAttribute(std::vector<Attribute>& out) {
  bool runtime = match(Tok::Bang);
  consume(Tok::Name, "Expect an attribute definition after #.");
  std::string key = tokenName(parser->previous);
  if (match(Tok::Eq)) {
    Attribute a;
    a.key = key;
    a.runtime = runtime;
    a.value = attributeValue();
    out.push_back(a);
  } else if (match(Tok::LeftParen)) {
    ignoreNewlines();
    if (match(Tok::RightParen)) {
      error("Expected attributes in group, group cannot be empty.");
    } else {
      do {
        ignoreNewlines();
        consume(Tok::Name, "Expect name for attribute key.");
        Attribute a;
        a.hasGroup = true;
        a.group = key;
        a.key = tokenName(parser->previous);
        a.runtime = runtime;
        if (match(Tok::Eq)) a.value = attributeValue();
        out.push_back(a);
        ignoreNewlines();
      } while (match(Tok::Comma));
      consume(Tok::RightParen, "Expected ')' after grouped attributes.");
    }
  } else if (parser->current.type == Tok::Line) {
    Attribute a;
    a.key = key;
    a.runtime = runtime;
    out.push_back(a);
  } else {
    error("Expect an equal, newline or grouping after an attribute key.");
  }
  consumeLine("Expect newline after attribute.");
}

// Builds a map from group to key to list of values. `#!a = 1` and `#!a = 2` give {null: {"a": [1,
// 2]}}, as ungrouped keys live under null and repeats are appended. Returns null when no attribute
// has the runtime mark.
Value Compiler::buildAttributeMap(const std::vector<Attribute>& attributes) {
  bool any = false;
  for (const Attribute& a : attributes) any = any || a.runtime;
  if (!any) return kNull;
  ObjMap* groups = newMap(vm);
  // Rooted immediately, because the strings, maps and lists created below can start a collection.
  parser->roots.push_back(objVal(groups));
  for (const Attribute& a : attributes) {
    if (!a.runtime) continue;
    Value groupKey = a.hasGroup ? rootedString(a.group) : kNull;
    Value groupMap = mapGet(groups, groupKey);
    // A missing entry reads as kUndefined, which differs from null, a possible value.
    if (groupMap == kUndefined) {
      groupMap = objVal(newMap(vm));
      parser->roots.push_back(groupMap);
      mapSet(vm, groups, groupKey, groupMap);
    }
    Value key = rootedString(a.key);
    Value list = mapGet(asObj<ObjMap>(groupMap), key);
    if (list == kUndefined) {
      list = objVal(newList(vm, 0));
      parser->roots.push_back(list);
      mapSet(vm, asObj<ObjMap>(groupMap), key, list);
    }
    listAdd(vm, asObj<ObjList>(list), a.value);
  }
  return objVal(groups);
}

void Compiler::addMethodAttributes(ClassInfo& info, const std::vector<Attribute>& attrs,
                                   const std::string& key) {
  Value map = buildAttributeMap(attrs);
  if (map == kNull) return;
  if (info.methodAttributes == kNull) {
    info.methodAttributes = objVal(newMap(vm));
    parser->roots.push_back(info.methodAttributes);
  }
  mapSet(vm, asObj<ObjMap>(info.methodAttributes), rootedString(key), map);
}

// Emits nothing for a class without runtime attributes. Otherwise it pushes the class, builds a
// ClassAttributes object from the two maps, and lets OP_END_CLASS consume both, which leaves the
// stack level.
void Compiler::emitAttributes(ClassInfo& info, Variable classVariable) {
  if (info.classAttributes == kNull && info.methodAttributes == kNull) return;
  loadVariable(classVariable);
  loadCoreVariable("ClassAttributes");
  if (info.classAttributes == kNull) {
    emitOp(OP_NULL);
  } else {
    fn->constants.push_back(info.classAttributes);
    emitShortArg(OP_CONSTANT, static_cast<int>(fn->constants.size()) - 1);
  }
  if (info.methodAttributes == kNull) {
    emitOp(OP_NULL);
  } else {
    fn->constants.push_back(info.methodAttributes);
    emitShortArg(OP_CONSTANT, static_cast<int>(fn->constants.size()) - 1);
  }
  callMethod(2, "new(_,_)");
  emitOp(OP_END_CLASS);
}

void Compiler::classDefinition(bool isForeign, std::vector<Attribute>& attributes) {
  consume(Tok::Name, "Expect class name.");
  Token name = parser->previous;
  Variable classVariable;
  classVariable.scope = scopeDepth == -1 ? VarScope::Module : VarScope::Local;
  // Declared before the superclass and body are compiled, so methods can refer to the class. Name
  // and superclass are pushed next and the class instruction turns them into one value, which lies
  // exactly in the declared slot.
  classVariable.index = declareVariable(name);
  emitConstant(rootedString(tokenName(name)));
  if (match(Tok::Is)) {
    parsePrecedence(PREC_CALL);
  } else {
    loadCoreVariable("Object");
  }
  int fieldCountOffset = -1;
  if (isForeign) {
    emitOp(OP_FOREIGN_CLASS);
  } else {
    // The operand is a placeholder: the number of fields is known only after the methods have been
    // read, so its offset is kept and patched at the end.
    emitByteArg(OP_CLASS, 255);
    fieldCountOffset = static_cast<int>(fn->code.size()) - 1;
  }
  if (classVariable.index < 0) {
    emitOp(OP_POP);
    classVariable.index = 0;
  }
  // At module level the class is stored before its body is compiled, since each method definition
  // loads it from the variable again.
  defineVariable(classVariable.index);
  // This scope holds the static fields, which staticFieldExpr adds as locals. Leaving it closes
  // the ones that methods have captured.
  pushScope();
  ClassInfo info;
  info.name = tokenName(name);
  info.isForeign = isForeign;
  info.classCompiler = this;
  info.classAttributes = buildAttributeMap(attributes);
  consume(Tok::LeftBrace, "Expect '{' after class declaration.");
  matchLine();
  while (!match(Tok::RightBrace)) {
    if (!methodDefinition(info, classVariable)) break;
    // The last definition may be followed by `}` on the same line; between definitions a newline
    // is required.
    if (match(Tok::RightBrace)) break;
    consumeLine("Expect newline after definition in class.");
  }
  emitAttributes(info, classVariable);
  if (fieldCountOffset >= 0) {
    size_t count = info.fields.size() > 255 ? 255 : info.fields.size();
    fn->code[static_cast<size_t>(fieldCountOffset)] = static_cast<uint8_t>(count);
  }
  popScope();
}

void Compiler::declareParameter(Compiler& target) {
  consume(Tok::Name, "Expect variable name.");
  target.declareVariable(parser->previous);
  // The caller of the function puts the argument on the stack, so no instruction counts it here
  // and the height is raised by hand.
  target.numSlots++;
  if (target.numSlots > target.fn->maxSlots) target.fn->maxSlots = target.numSlots;
}

void Compiler::finishParameterList(Compiler& target, Signature& sig) {
  do {
    ignoreNewlines();
    validateNumParameters(++sig.arity);
    declareParameter(target);
  } while (match(Tok::Comma));
}

// Reads the part of a definition before the body and declares its parameters in the method's
// compiler. The token is a reference to the parser's previous one, so each case must copy the name
// before it matches anything further.
bool Compiler::methodSignature(Compiler& method, Signature& sig) {
  const Token& t = parser->previous;
  switch (t.type) {
    case Tok::Name:
      sig = signatureFromToken(t, SigType::Getter);
      if (match(Tok::Eq)) {
        sig.type = SigType::Setter;
        sig.arity = 1;
        consume(Tok::LeftParen, "Expect '(' after '='.");
        declareParameter(method);
        consume(Tok::RightParen, "Expect ')' after parameter name.");
      } else if (match(Tok::LeftParen)) {
        sig.type = SigType::Method;
        ignoreNewlines();  // an empty list may hold a line break: `name(` newline `)`
        if (!match(Tok::RightParen)) {
          finishParameterList(method, sig);
          consume(Tok::RightParen, "Expect ')' after parameters.");
        }
      }
      return true;
    case Tok::Star: case Tok::Slash: case Tok::Percent: case Tok::Plus: case Tok::DotDot:
    case Tok::DotDotDot: case Tok::LtLt: case Tok::GtGt: case Tok::Amp: case Tok::Caret:
    case Tok::Pipe: case Tok::Lt: case Tok::Gt: case Tok::LtEq: case Tok::GtEq: case Tok::EqEq:
    case Tok::BangEq: case Tok::Is:
      sig = signatureFromToken(t, SigType::Method);
      sig.arity = 1;
      consume(Tok::LeftParen, "Expect '(' after operator name.");
      declareParameter(method);
      consume(Tok::RightParen, "Expect ')' after parameter name.");
      return true;
    case Tok::Minus:
      sig = signatureFromToken(t, SigType::Getter);
      // Minus has two forms: `-` alone defines negation, and `-(other)` defines subtraction.
      if (match(Tok::LeftParen)) {
        sig.type = SigType::Method;
        sig.arity = 1;
        declareParameter(method);
        consume(Tok::RightParen, "Expect ')' after parameter name.");
      }
      return true;
    case Tok::Bang: case Tok::Tilde:
      sig = signatureFromToken(t, SigType::Getter);
      return true;
    case Tok::LeftBracket:
      sig = Signature{"", SigType::Subscript, 0};
      finishParameterList(method, sig);
      consume(Tok::RightBracket, "Expect ']' after parameters.");
      if (match(Tok::Eq)) {
        sig.type = SigType::SubscriptSetter;
        validateNumParameters(++sig.arity);
        consume(Tok::LeftParen, "Expect '(' after '='.");
        declareParameter(method);
        consume(Tok::RightParen, "Expect ')' after parameter name.");
      }
      return true;
    case Tok::Construct:
      consume(Tok::Name, "Expect constructor name after 'construct'.");
      sig = signatureFromToken(parser->previous, SigType::Initializer);
      if (match(Tok::Eq)) error("A constructor cannot be a setter.");
      if (!match(Tok::LeftParen)) {
        error("A constructor cannot be a getter.");
        // Returning true here, after the error, lets the body still be parsed.
        return true;
      }
      ignoreNewlines();
      if (match(Tok::RightParen)) return true;
      finishParameterList(method, sig);
      consume(Tok::RightParen, "Expect ')' after parameters.");
      return true;
    default:
      return false;
  }
}

bool Compiler::methodDefinition(ClassInfo& info, Variable classVariable) {
  std::vector<Attribute> attributes;
  while (match(Tok::Hash)) parseAttribute(attributes);
  bool isForeign = match(Tok::Foreign);
  bool isStatic = match(Tok::Static);
  info.inStatic = isStatic;
  nextToken();
  Compiler method(parser, this, true);
  // Replaces the inherited value, which is the class around this one, if there is one.
  method.enclosingClass = &info;
  Signature sig;
  if (!methodSignature(method, sig)) {
    error("Expect method definition.");
    return false;
  }
  // Points into this frame so that a bare `super` in the body can find the name. It is reset
  // before returning, as sig dies with the frame.
  info.signature = &sig;
  if (isStatic && sig.type == SigType::Initializer) error("A constructor cannot be static.");
  std::string full = signatureText(sig);
  // Static and instance methods are tracked apart, so a class may have both with the same
  // signature.
  std::set<std::string>& defined = isStatic ? info.staticMethods : info.methods;
  if (!defined.insert(full).second) {
    error("Class " + info.name + " already defines a " + (isStatic ? "static " : "") +
          "method '" + full + "'.");
  }
  std::string attributeKey = std::string(isForeign ? "foreign " : "") + (isStatic ? "static " : "") + full;
  addMethodAttributes(info, attributes, attributeKey);
  int symbol = methodSymbol(vm, full);
  if (isForeign) {
    // A foreign method has no body, so the function started for it is dropped and its signature
    // string takes the place of the closure in the definition instruction.
    method.end(full);
    Value name = rootedString(full);
    loadVariable(classVariable);
    fn->constants.push_back(name);
    emitShortArg(OP_CONSTANT, static_cast<int>(fn->constants.size()) - 1);
  } else {
    consume(Tok::LeftBrace, "Expect '{' to begin method body.");
    method.isInitializer = sig.type == SigType::Initializer;
    method.finishBody();
    ObjFn* body = method.end(full);
    // The class is pushed after the body was compiled. The body may add static fields to this
    // function, and their null values must land in slots directly above the existing locals, with
    // no temporary in between.
    loadVariable(classVariable);
    emitClosure(body, method.upvalues);
  }
  emitShortArg(isStatic ? OP_METHOD_STATIC : OP_METHOD_INSTANCE, symbol);
  if (sig.type == SigType::Initializer) {
    createConstructor(sig, symbol, classVariable, info.isForeign);
  }
  info.signature = nullptr;
  return true;
}

// A constructor becomes two methods. `construct new(x)` defines the initializer "init new(_)" with
// the written body and, here, a static "new(_)" that makes the instance and runs the initializer
// on it.
void Compiler::createConstructor(const Signature& sig, int initSymbol, Variable classVariable,
                                 bool isForeign) {
  Compiler ctor(parser, this, true);
  // The caller supplies the receiver and the arguments, and no parameters are declared here, so
  // the height is set directly: arity 2 gives 3 slots.
  ctor.numSlots = sig.arity + 1;
  ctor.fn->maxSlots = sig.arity + 1;
  // The instance takes the place of the class in slot zero, with the arguments still above it, so
  // the initializer can be called without moving anything.
  ctor.emitOp(isForeign ? OP_FOREIGN_CONSTRUCT : OP_CONSTRUCT);
  int arity = sig.arity > kMaxParameters ? kMaxParameters : sig.arity;
  ctor.emitShortArg(static_cast<uint8_t>(OP_CALL_0 + arity), initSymbol);
  ctor.emitOp(OP_RETURN);
  ObjFn* body = ctor.end("");
  loadVariable(classVariable);
  emitClosure(body, ctor.upvalues);
  Signature stat = sig;
  // As a Method the text loses its "init " part, so a call such as `Foo.new(1)` finds it.
  stat.type = SigType::Method;
  emitShortArg(OP_METHOD_STATIC, methodSymbol(vm, signatureText(stat)));
}

// ---- Entry point ------------------------------------------------------------------------

ObjClosure* compileSource(WrenVM* vm, ObjModule* module, const char* source, bool isExpression,
                          bool printErrors) {
  // Refused before the lexer reads a byte: its offsets and line numbers are ints.
  if (strnlen(source, kMaxSourceLength + 1) > kMaxSourceLength) throw std::bad_alloc();
  Parser parser;
  parser.stackBase = currentFrame();
  parser.vm = vm;
  parser.module = module;
  parser.printErrors = printErrors;
  Compiler* outer = vm->compiler;
  Compiler* sinkTarget = nullptr;
  parser.lexer = std::make_unique<Lexer>(source, [&](int line, const std::string& message) {
    if (sinkTarget != nullptr) sinkTarget->printError(line, "Error", message);
  });
  pushRoot(vm, &module->obj);
  Compiler compiler(&parser, nullptr, false);
  compiler.parent = nullptr;
  sinkTarget = &compiler;
  // The outer compiler (if any) stays reachable through the roots of its own parser frame.
  (void)outer;
  parser.current.type = Tok::Line;
  parser.next = parser.lexer->next();
  compiler.nextToken();
  compiler.ignoreNewlines();
  if (isExpression) {
    compiler.expression();
    compiler.consume(Tok::Eof, "Expect end of expression.");
    compiler.emitOp(OP_RETURN);
  } else {
    while (!compiler.match(Tok::Eof)) {
      compiler.definition();
      if (!compiler.matchLine()) {
        compiler.consume(Tok::Eof, "Expect end of file.");
        break;
      }
    }
    compiler.emitOp(OP_END_MODULE);
    compiler.emitOp(OP_NULL);
    compiler.emitOp(OP_RETURN);
  }
  for (const ImplicitUse& use : parser.implicitUses) {
    if (module->implicitLines.count(use.symbol) == 0) continue;
    std::string shown = use.name.size() > 64 ? use.name.substr(0, 64) + "..." : use.name;
    compiler.printError(use.line, "Error at '" + shown + "'", "Variable is used but not defined.");
  }
  ObjFn* fn = compiler.end("(script)");
  vm->compiler = outer;
  ObjClosure* closure = nullptr;
  if (!parser.hasError) {
    pushRoot(vm, &fn->obj);
    closure = newClosure(vm, fn);
    popRoot(vm);
  }
  popRoot(vm);
  return closure;
}

}  // namespace wren
