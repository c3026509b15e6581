// engine::StateTable: ids for the interfaces that Engine.new_state creates.
#include "state_table.h"

namespace engine {

int StateTable::open() {
  auto created = std::make_unique<dsl::LuaInterface>();
  if (created->newstate(true, true, dsl::LuaInterface::kDefaultAllocation) == nullptr) return 0;
  const int id = next_id_++;
  interfaces_.emplace(id, std::move(created));
  return id;
}

lua_State* StateTable::find(int id) const {
  const auto found = interfaces_.find(id);
  return found == interfaces_.end() ? nullptr : found->second->state();
}

bool StateTable::close(int id) {
  // Erasing first keeps the table consistent should closing run scripts (finalisers) that
  // look the id up again.
  const auto found = interfaces_.find(id);
  if (found == interfaces_.end()) return false;
  std::unique_ptr<dsl::LuaInterface> closing = std::move(found->second);
  interfaces_.erase(found);
  return true;
}

lua_State* StateTable::release(int id) {
  const auto found = interfaces_.find(id);
  if (found == interfaces_.end()) return nullptr;
  lua_State* state = found->second->release();
  interfaces_.erase(found);
  return state;
}

}  // namespace engine
