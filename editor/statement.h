// The keywords given on the editor's command line, each with the values it
// is to be set to, and the collection that holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ombrix {

// One keyword of the command line and its new values.
class Statement {
 public:
  explicit Statement(std::string_view keyword);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Stores a copy of value after the others; returns the stored copy.
  const char* addValue(std::string_view value);

  Statement* next = nullptr;  // owned by the collection, not by this statement
  bool written = false;       // its lines are in the new file
  std::string name;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  std::unique_ptr<std::string[]> values;
};

// The statements of the command line, the most recently added first.
class StatementCollection {
 public:
  StatementCollection() = default;
  StatementCollection(const StatementCollection&) = delete;
  StatementCollection& operator=(const StatementCollection&) = delete;
  ~StatementCollection();

  // A new statement without values, put in front.
  Statement* addStatement(std::string_view keyword);

  // The first statement whose keyword equals the first `length` characters
  // of text exactly (the whole NUL-terminated text when length is negative);
  // null when there is none.
  Statement* findStatement(const char* text, int length) const;

  Statement* first() const { return head; }

 private:
  Statement* head = nullptr;
};

}  // namespace ombrix
