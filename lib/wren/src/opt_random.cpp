// The optional "random" module: a WELL512a generator seeded like the C library's rand().
#include <cstdlib>
#include <ctime>

#include "vm.h"

namespace wren {
namespace {

// Gives Wren scripts a seedable random number generator whose state lives inside a foreign object.
// Construction runs the allocator first and then one of the seed_ overloads, which fills the
// sixteen state words. A shorter seed sequence is repeated from its start until it has sixteen
// numbers, and a longer one is cut off there. Ranged numbers, sampling and shuffling are all Wren
// code built on the foreign float(), so each draw moves the same state forward.
const char* const kRandomSource = R"WREN(foreign class Random {
  construct new() {
    seed_()
  }

  construct new(seed) {
    if (seed is Num) {
      seed_(seed)
    } else if (seed is Sequence) {
      if (seed.isEmpty) Fiber.abort("Sequence cannot be empty.")
      var seeds = []
      for (element in seed) {
        if (!(element is Num)) Fiber.abort("Sequence elements must all be numbers.")
        seeds.add(element)
        if (seeds.count == 16) break
      }
      var i = 0
      while (seeds.count < 16) {
        seeds.add(seeds[i])
        i = i + 1
      }
      seed_(seeds[0], seeds[1], seeds[2], seeds[3], seeds[4], seeds[5], seeds[6], seeds[7],
            seeds[8], seeds[9], seeds[10], seeds[11], seeds[12], seeds[13], seeds[14], seeds[15])
    } else {
      Fiber.abort("Seed must be a number or a sequence of numbers.")
    }
  }

  foreign seed_()
  foreign seed_(seed)
  foreign seed_(n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12, n13, n14, n15, n16)

  foreign float()
  float(end) { float() * end }
  float(start, end) { float() * (end - start) + start }

  foreign int()
  int(end) { (float() * end).floor }
  int(start, end) { (float() * (end - start)).floor + start }

  sample(list) {
    if (list.count == 0) Fiber.abort("Not enough elements to sample.")
    return list[int(list.count)]
  }

  sample(list, count) {
    if (count > list.count) Fiber.abort("Not enough elements to sample.")
    var result = []
    var picked = {}
    for (i in (list.count - count)...list.count) {
      var index = int(i + 1)
      if (picked.containsKey(index)) index = i
      picked[index] = true
      result.add(list[index])
    }
    return result
  }

  shuffle(list) {
    if (list.isEmpty) return
    for (i in 0...(list.count - 1)) {
      var from = int(i, list.count)
      var temp = list[from]
      list[from] = list[i]
      list[i] = temp
    }
  }
}
)WREN";

// The state is a ring of sixteen words, and index is the current position, kept in 0..15 by
// masking with 15.
struct Well512 {
  uint32_t state[16];
  uint32_t index;
};

uint32_t advance(Well512* well) {
  uint32_t a = well->state[well->index];
  uint32_t c = well->state[(well->index + 13) & 15];
  uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
  c = well->state[(well->index + 9) & 15];
  c ^= (c >> 11);
  a = well->state[well->index] = b ^ c;
  uint32_t d = a ^ ((a << 5) & 0xda442d24u);
  // Adding 15 modulo 16 steps back one place, so index 0 goes to 15. The word found there is mixed
  // with b and d, overwritten and returned.
  well->index = (well->index + 15) & 15;
  a = well->state[well->index];
  well->state[well->index] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
  return well->state[well->index];
}

// The additive generator behind glibc's rand(), reproduced so seeds give the same states.
void seedLikeRand(Well512* well, uint32_t seed) {
  std::srand(seed);
  // A zero seed would keep every word of the recurrence below at zero, so 0 gives the same states
  // as 1.
  if (seed == 0) seed = 1;
  uint32_t r[34];
  r[0] = seed;
  auto word = static_cast<int32_t>(seed);
  for (int i = 1; i < 31; ++i) {
    // Computes 16807 * word mod 2147483647 without overflowing 32 bits, by splitting word around
    // 127773, the quotient of those two constants. A seed of 1 gives hi 0, lo 1 and a next word of
    // 16807; a negative result is brought back into range by adding the modulus.
    int32_t hi = word / 127773;
    int32_t lo = word % 127773;
    word = 16807 * lo - 2836 * hi;
    if (word < 0) word += 2147483647;
    r[i] = static_cast<uint32_t>(word);
  }
  // f stays three places ahead of b in a ring of 31, so each step adds the word made three steps
  // ago to the one made 31 steps ago.
  int f = 3;
  int b = 0;
  auto step = [&]() {
    r[f] += r[b];
    uint32_t out = r[f] >> 1;
    f = (f + 1) % 31;
    b = (b + 1) % 31;
    return out;
  };
  // Discards 310 outputs, ten full rounds of the ring, before any reaches the state.
  for (int i = 0; i < 310; ++i) step();
  for (uint32_t& s : well->state) s = step();
}

Well512* self(WrenVM* vm) { return static_cast<Well512*>(wrenGetSlotForeign(vm, 0)); }

void randomAllocate(WrenVM* vm) {
  auto* well = static_cast<Well512*>(wrenSetSlotNewForeign(vm, 0, 0, sizeof(Well512)));
  // Only the position is set here; the state words are filled by the seed_ call that follows in
  // the constructor.
  well->index = 0;
}

void randomSeed0(WrenVM* vm) { seedLikeRand(self(vm), static_cast<uint32_t>(std::time(nullptr))); }

void randomSeed1(WrenVM* vm) { seedLikeRand(self(vm), doubleToUint32(wrenGetSlotDouble(vm, 1))); }

void randomSeed16(WrenVM* vm) {
  Well512* well = self(vm);
  // Slot 0 holds the receiver, so state word i comes from slot i + 1.
  for (int i = 0; i < 16; ++i) well->state[i] = doubleToUint32(wrenGetSlotDouble(vm, i + 1));
}

void randomFloat(WrenVM* vm) {
  Well512* well = self(vm);
  // Joins 32 high bits and 21 low bits into a 53-bit integer, then divides by 2^53. A double holds
  // that exactly, so the result is at least 0 and strictly below 1. Each call advances the
  // generator twice, high part first.
  double hi = static_cast<double>(advance(well));
  double lo = static_cast<double>(advance(well) & 0x1fffff);
  wrenSetSlotDouble(vm, 0, (hi * 2097152.0 + lo) / 9007199254740992.0);
}

void randomInt(WrenVM* vm) { wrenSetSlotDouble(vm, 0, static_cast<double>(advance(self(vm)))); }

}  // namespace

const char* randomModuleSource() { return kRandomSource; }

WrenForeignClassMethods bindRandomForeignClass(const char* className) {
  // The finalizer stays null because the state is plain data inside the foreign object and owns
  // nothing else.
  WrenForeignClassMethods methods{nullptr, nullptr};
  if (std::strcmp(className, "Random") == 0) methods.allocate = randomAllocate;
  return methods;
}

WrenForeignMethodFn bindRandomForeignMethod(const char* className, bool isStatic,
                                            const char* signature) {
  if (std::strcmp(className, "Random") != 0 || isStatic) return nullptr;
  if (std::strcmp(signature, "seed_()") == 0) return randomSeed0;
  if (std::strcmp(signature, "seed_(_)") == 0) return randomSeed1;
  if (std::strcmp(signature, "seed_(_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_)") == 0) return randomSeed16;
  if (std::strcmp(signature, "float()") == 0) return randomFloat;
  if (std::strcmp(signature, "int()") == 0) return randomInt;
  return nullptr;
}

}  // namespace wren
