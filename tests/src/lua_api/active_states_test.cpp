// In process: the list of live states and the activation number that background results are
// checked against when they come back.
#include <gtest/gtest.h>

#include "InitiateState.h"

using vldhook::add_active_state;
using vldhook::check_active_state;
using vldhook::remove_active_state;
using vldhook::state_generation;

// The engine may make a new state where a closed one was: a result that the old one asked for
// must not reach the new one, whose registry holds other things under the same references.
TEST(ActiveStatesTest, AResultOfAClosedStateNeverReachesANewStateAtItsAddress) {
  alignas(16) static char places[2][16];
  auto* const state = reinterpret_cast<lua_State*>(places[0]);
  auto* const other = reinterpret_cast<lua_State*>(places[1]);
  EXPECT_EQ(state_generation(state), 0u);
  add_active_state(state);
  add_active_state(other);
  const uint64_t first = state_generation(state);
  EXPECT_NE(first, 0u);
  EXPECT_NE(state_generation(other), first);
  EXPECT_TRUE(check_active_state(state, first));
  EXPECT_FALSE(check_active_state(state, state_generation(other)));

  remove_active_state(state);
  EXPECT_EQ(state_generation(state), 0u);
  EXPECT_FALSE(check_active_state(state, first));
  add_active_state(state);  // the new state at the old one's address
  const uint64_t second = state_generation(state);
  EXPECT_NE(second, first);
  EXPECT_FALSE(check_active_state(state, first));
  EXPECT_TRUE(check_active_state(state, second));
  EXPECT_TRUE(check_active_state(state));
  EXPECT_TRUE(check_active_state(other, state_generation(other)));
  remove_active_state(state);
  remove_active_state(other);
}
