/* Public embedding interface of our Wren 0.4 virtual machine: the 0.4 API plus a small,
   clearly marked extension (call-frame inspection and map iteration). */
#ifndef WREN_H
#define WREN_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdlib.h>

#define WREN_VERSION_MAJOR 0
#define WREN_VERSION_MINOR 4
#define WREN_VERSION_PATCH 0
#define WREN_VERSION_STRING "0.4.0"
#define WREN_VERSION_NUMBER (WREN_VERSION_MAJOR * 1000000 + WREN_VERSION_MINOR * 1000 + \
                             WREN_VERSION_PATCH)

#ifndef WREN_API
#if defined(_MSC_VER) && defined(WREN_API_DLLEXPORT)
#define WREN_API __declspec(dllexport)
#else
#define WREN_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WrenVM WrenVM;
typedef struct WrenHandle WrenHandle;

typedef void* (*WrenReallocateFn)(void* memory, size_t newSize, void* userData);
typedef void (*WrenForeignMethodFn)(WrenVM* vm);
typedef void (*WrenFinalizerFn)(void* data);
typedef const char* (*WrenResolveModuleFn)(WrenVM* vm, const char* importer, const char* name);

struct WrenLoadModuleResult;
typedef void (*WrenLoadModuleCompleteFn)(WrenVM* vm, const char* name,
                                         struct WrenLoadModuleResult result);

typedef struct WrenLoadModuleResult {
  const char* source;
  WrenLoadModuleCompleteFn onComplete;
  void* userData;
} WrenLoadModuleResult;

typedef WrenLoadModuleResult (*WrenLoadModuleFn)(WrenVM* vm, const char* name);
typedef WrenForeignMethodFn (*WrenBindForeignMethodFn)(WrenVM* vm, const char* module,
                                                       const char* className, bool isStatic,
                                                       const char* signature);
typedef void (*WrenWriteFn)(WrenVM* vm, const char* text);

typedef enum {
  WREN_ERROR_COMPILE,
  WREN_ERROR_RUNTIME,
  WREN_ERROR_STACK_TRACE
} WrenErrorType;

typedef void (*WrenErrorFn)(WrenVM* vm, WrenErrorType type, const char* module, int line,
                            const char* message);

typedef struct {
  WrenForeignMethodFn allocate;
  WrenFinalizerFn finalize;
} WrenForeignClassMethods;

typedef WrenForeignClassMethods (*WrenBindForeignClassFn)(WrenVM* vm, const char* module,
                                                          const char* className);

// Called in place of every foreign method and foreign class allocator, with the function the
// VM would call: the host's one place to wrap them all, for example in an exception barrier
// (nothing may unwind through the interpreter). It must call `method` with `vm`, or fail the
// fiber in its place.
typedef void (*WrenCallForeignFn)(WrenVM* vm, WrenForeignMethodFn method);

typedef struct {
  WrenReallocateFn reallocateFn;
  WrenResolveModuleFn resolveModuleFn;
  WrenLoadModuleFn loadModuleFn;
  WrenBindForeignMethodFn bindForeignMethodFn;
  WrenBindForeignClassFn bindForeignClassFn;
  WrenWriteFn writeFn;
  WrenErrorFn errorFn;
  size_t initialHeapSize;
  size_t minHeapSize;
  int heapGrowthPercent;
  void* userData;
  WrenCallForeignFn callForeignFn;  // null: foreign functions are called directly
} WrenConfiguration;

typedef enum {
  WREN_RESULT_SUCCESS,
  WREN_RESULT_COMPILE_ERROR,
  WREN_RESULT_RUNTIME_ERROR
} WrenInterpretResult;

typedef enum {
  WREN_TYPE_BOOL,
  WREN_TYPE_NUM,
  WREN_TYPE_FOREIGN,
  WREN_TYPE_LIST,
  WREN_TYPE_MAP,
  WREN_TYPE_NULL,
  WREN_TYPE_STRING,
  WREN_TYPE_UNKNOWN
} WrenType;

/* Returns WREN_VERSION_NUMBER. */
WREN_API int wrenGetVersionNumber(void);
/* Fills every field of the configuration with its default. */
WREN_API void wrenInitConfiguration(WrenConfiguration* configuration);
/* Creates a VM with a copy of the configuration (NULL means all defaults). */
WREN_API WrenVM* wrenNewVM(WrenConfiguration* configuration);
/* Frees every object (running finalizers) and the VM itself. */
WREN_API void wrenFreeVM(WrenVM* vm);
/* Runs a full garbage collection now. */
WREN_API void wrenCollectGarbage(WrenVM* vm);
/* Compiles and runs source in the named module (created on first use). */
WREN_API WrenInterpretResult wrenInterpret(WrenVM* vm, const char* module, const char* source);
/* Makes a reusable handle for calling methods with the given signature. */
WREN_API WrenHandle* wrenMakeCallHandle(WrenVM* vm, const char* signature);
/* Calls the method of a call handle on the receiver in slot 0 with arguments in slots 1..n. */
WREN_API WrenInterpretResult wrenCall(WrenVM* vm, WrenHandle* method);
/* Destroys a handle; its value stops being a garbage-collection root. */
WREN_API void wrenReleaseHandle(WrenVM* vm, WrenHandle* handle);

/* Number of slots in the current slot array (0 when there is none). */
WREN_API int wrenGetSlotCount(WrenVM* vm);
/* Makes sure at least numSlots slots exist, creating the slot array if needed. */
WREN_API void wrenEnsureSlots(WrenVM* vm, int numSlots);
/* Classifies the value in a slot. */
WREN_API WrenType wrenGetSlotType(WrenVM* vm, int slot);
/* Reads a Bool slot. */
WREN_API bool wrenGetSlotBool(WrenVM* vm, int slot);
/* Reads a String slot as bytes, storing the byte length (Strings are capped at INT_MAX bytes,
   so it always fits). */
WREN_API const char* wrenGetSlotBytes(WrenVM* vm, int slot, int* length);
/* Reads a Num slot. */
WREN_API double wrenGetSlotDouble(WrenVM* vm, int slot);
/* Returns the data block of the foreign instance in a slot. */
WREN_API void* wrenGetSlotForeign(WrenVM* vm, int slot);
/* Reads a String slot as a NUL-terminated string. */
WREN_API const char* wrenGetSlotString(WrenVM* vm, int slot);
/* Creates a handle for the value in a slot. */
WREN_API WrenHandle* wrenGetSlotHandle(WrenVM* vm, int slot);
/* Stores a Bool. */
WREN_API void wrenSetSlotBool(WrenVM* vm, int slot, bool value);
/* Stores a new String copied from length bytes; past INT_MAX, std::bad_alloc without reading
   any. */
WREN_API void wrenSetSlotBytes(WrenVM* vm, int slot, const char* bytes, size_t length);
/* Stores a Num. */
WREN_API void wrenSetSlotDouble(WrenVM* vm, int slot, double value);
/* Stores a new instance of the foreign class in classSlot with size zeroed bytes. */
WREN_API void* wrenSetSlotNewForeign(WrenVM* vm, int slot, int classSlot, size_t size);
/* Stores a new empty List. */
WREN_API void wrenSetSlotNewList(WrenVM* vm, int slot);
/* Stores a new empty Map. */
WREN_API void wrenSetSlotNewMap(WrenVM* vm, int slot);
/* Stores null. */
WREN_API void wrenSetSlotNull(WrenVM* vm, int slot);
/* Stores a new String copied from a NUL-terminated text. */
WREN_API void wrenSetSlotString(WrenVM* vm, int slot, const char* text);
/* Stores the value of a handle. */
WREN_API void wrenSetSlotHandle(WrenVM* vm, int slot, WrenHandle* handle);

/* Number of elements of the List in a slot. */
WREN_API int wrenGetListCount(WrenVM* vm, int slot);
/* Copies a list element (negative index counts from the end) into elementSlot. */
WREN_API void wrenGetListElement(WrenVM* vm, int listSlot, int index, int elementSlot);
/* Replaces a list element with the value in elementSlot. */
WREN_API void wrenSetListElement(WrenVM* vm, int listSlot, int index, int elementSlot);
/* Inserts the value in elementSlot at index (negative counts from count + 1). */
WREN_API void wrenInsertInList(WrenVM* vm, int listSlot, int index, int elementSlot);
/* Number of entries of the Map in a slot. */
WREN_API int wrenGetMapCount(WrenVM* vm, int slot);
/* Whether the map contains the key. */
WREN_API bool wrenGetMapContainsKey(WrenVM* vm, int mapSlot, int keySlot);
/* Copies the value for a key (null when absent) into valueSlot. */
WREN_API void wrenGetMapValue(WrenVM* vm, int mapSlot, int keySlot, int valueSlot);
/* Inserts or replaces a map entry. */
WREN_API void wrenSetMapValue(WrenVM* vm, int mapSlot, int keySlot, int valueSlot);
/* Removes a key, storing its old value (or null) into removedValueSlot. */
WREN_API void wrenRemoveMapValue(WrenVM* vm, int mapSlot, int keySlot, int removedValueSlot);

/* Copies a module variable into a slot. */
WREN_API void wrenGetVariable(WrenVM* vm, const char* module, const char* name, int slot);
/* Whether a loaded module has a variable with that name. */
WREN_API bool wrenHasVariable(WrenVM* vm, const char* module, const char* name);
/* Whether a module with that exact name is registered. */
WREN_API bool wrenHasModule(WrenVM* vm, const char* module);
/* Makes the running fiber fail with the value in a slot once the foreign call returns. */
WREN_API void wrenAbortFiber(WrenVM* vm, int slot);
/* Returns the user data pointer. */
WREN_API void* wrenGetUserData(WrenVM* vm);
/* Replaces the user data pointer. */
WREN_API void wrenSetUserData(WrenVM* vm, void* userData);

/* ---- Extension (not part of Wren 0.4) -------------------------------------------------- */
/* Inspection of the running fiber's call frames and iteration over map entries, for hosts
   that attribute work to mods and walk configuration maps. */
#define WREN_EXTENSION_FRAMES_AND_MAP_ITERATION 1

/* Number of call frames of the current fiber (0 when no fiber runs). */
WREN_API int wrenGetFrameCount(WrenVM* vm);
/* Module name of the function running in frame index (0 = innermost); NULL for core code,
   call stubs or an index out of range. Valid until control returns to Wren. */
WREN_API const char* wrenGetFrameModule(WrenVM* vm, int frame);
/* Advances *cursor (start at 0) to the next entry of the Map in mapSlot, storing its key and
   value into keySlot and valueSlot; returns false once no entries remain. */
WREN_API bool wrenGetMapEntry(WrenVM* vm, int mapSlot, int* cursor, int keySlot, int valueSlot);
/* Callable from any thread. While set, the running code fails with the runtime error
   "Interrupted by the host." at every call and every loop iteration, so even code that catches
   errors unwinds to the host; the host clears it once its call has returned. */
WREN_API void wrenSetInterrupt(WrenVM* vm, bool interrupted);
/* Whether the code that the last wrenInterpret or wrenCall started was left unfinished: both
   report WREN_RESULT_SUCCESS when it gave control back to the host without running to its end
   (Fiber.yield or Fiber.suspend with no fiber to go back to, or a transfer to a fiber that then
   finished), and wrenCall then leaves no slots, so the host must not read a result. When true
   and module is not NULL, *module is the module of the innermost function left waiting (NULL
   for core code or a call stub); valid as long as the VM. */
WREN_API bool wrenLastRunPending(WrenVM* vm, const char** module);
/* Limits (behaviour only). A fiber whose stack would pass 1,048,576 slots fails with the runtime
   error "Stack overflow.". An allocation that fails while Wren code runs (reallocateFn returns
   NULL, or operator new throws) fails the running fiber with "Out of memory."; both are caught
   by try like any runtime error, and wrenInterpret and wrenCall never throw. An uncaught error
   of a fiber with more than 64 reportable frames reports the 32 innermost and the 32 outermost,
   with one stack-trace call "(<n> frames omitted)" at line -1 between them. Called by the host
   between runs, the other functions throw std::bad_alloc when memory runs out. */
/* From a foreign method, at most once per call and with slot 0 left alone afterwards: imports the
   module named by the String in nameSlot as an import statement in the calling code would
   (resolved against the caller's module, loaded once, its body run in the calling fiber as soon
   as the method returns); the method's result is then null. Failures fail the calling fiber. */
WREN_API void wrenImportModule(WrenVM* vm, int nameSlot);
/* From resolveModuleFn, just before it returns NULL: the import fails with "Could not resolve
   module '<name>' imported from '<importer>': <reason>." instead of the message without reason. */
WREN_API void wrenRefuseImport(WrenVM* vm, const char* reason);
/* The data of the foreign object in slot when its class was bound with this allocator (so
   made by the binder that returned it); NULL for any other value, of any class or type. */
WREN_API void* wrenGetSlotForeignOf(WrenVM* vm, int slot, WrenForeignMethodFn allocate);

#ifdef __cplusplus
}
#endif

#endif
