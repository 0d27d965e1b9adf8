// Structured reports: every problem found while loading specs or generating a subject is
// collected as an item (code, field, message, hint) instead of stopping at the first one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace subjectpattern {

using ValidationCode = std::string;

inline constexpr const char* CodeUnknownDomain = "unknown_domain";
inline constexpr const char* CodeInvalidPattern = "invalid_pattern";
inline constexpr const char* CodeMissingAttribute = "missing_attribute";
inline constexpr const char* CodeInvalidValue = "invalid_value";
inline constexpr const char* CodeInvalidSubject = "invalid_subject";

struct ValidationItem {
  ValidationCode Code;
  std::string Field;  // a variable name, a domain name, or "domain", "name", "subject"
  std::string Message;
  std::string Suggestion;  // may be empty

  friend bool operator==(const ValidationItem&, const ValidationItem&) = default;
};

struct ValidationReport {
  std::vector<ValidationItem> Items;  // in the order found

  void Add(ValidationCode code, std::string field, std::string message, std::string suggestion);
  bool HasErrors() const { return !Items.empty(); }

  // "ok" for an empty report; otherwise "validation errors:" and one numbered entry per
  // item, each followed by an indented "hint: " line when the item has a suggestion.
  std::string String() const;

  // Success for an empty report, else an error whose text is String() and which answers
  // Is(err, ErrValidation).
  base::Error Err() const;
};

// The identity every error made from a report answers to.
extern const base::Error ErrValidation;

// A failed validation as a value that keeps its report.
struct ValidationError {
  std::shared_ptr<const ValidationReport> Report;

  // The report text ("ok" when Report is absent or empty).
  std::string Error() const;
  // The error form: text Error(), answering Is(err, ErrValidation).
  base::Error ToError() const;
};

}  // namespace subjectpattern
