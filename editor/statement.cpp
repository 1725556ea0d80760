/*
 * Keeps keywords in a linked list whose nodes the collection allocates and deletes, each node
 * growing its own array of value copies.
 */
#include "editor/statement.h"

#include <cstring>
#include <utility>

namespace ombrix {

namespace {
constexpr std::uint32_t kValueGrowth = 8;
}

Statement::Statement(std::string_view keyword) : name(keyword) {}

// The returned pointer is only dependable until a later call grows the array: the ninth value
// moves the first eight strings into a new array of 16 and destroys the old one.
const char* Statement::addValue(std::string_view value) {
  if (count == capacity) {
    auto grown = std::make_unique<std::string[]>(capacity + kValueGrowth);
    for (std::uint32_t i = 0; i < count; ++i) grown[i] = std::move(values[i]);
    values = std::move(grown);
    capacity += kValueGrowth;
  }
  values[count] = value;
  return values[count++].c_str();
}

StatementCollection::~StatementCollection() {
  // Iteratively: a command line may hold many thousands of keywords.
  while (head != nullptr) {
    // Read before the delete, which ends the node's lifetime.
    Statement* following = head->next;
    delete head;
    head = following;
  }
}

Statement* StatementCollection::addStatement(std::string_view keyword) {
  auto* statement = new Statement(keyword);
  statement->next = head;
  head = statement;
  return statement;
}

Statement* StatementCollection::findStatement(const char* text, int length) const {
  const std::string_view wanted(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
  // For a keyword added twice, the newer statement is found and hides the older.
  for (Statement* s = head; s != nullptr; s = s->next) {
    if (s->name == wanted) return s;
  }
  return nullptr;
}

}  // namespace ombrix
