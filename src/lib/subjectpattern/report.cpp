#include "lib/subjectpattern/report.h"

#include "base/format.h"

namespace subjectpattern {

const base::Error ErrValidation = base::Error::New("subjectpattern: validation failed");

void ValidationReport::Add(ValidationCode code, std::string field, std::string message, std::string suggestion) {
  Items.push_back({std::move(code), std::move(field), std::move(message), std::move(suggestion)});
}

std::string ValidationReport::String() const {
  if (Items.empty()) return "ok";
  std::string out = "validation errors:\n";
  for (std::size_t i = 0; i < Items.size(); ++i) {
    const ValidationItem& item = Items[i];
    if (item.Field.empty()) {
      out += base::Sprintf("%d) [%s] %s", i + 1, item.Code, item.Message);
    } else {
      out += base::Sprintf("%d) [%s] %s: %s", i + 1, item.Code, item.Field, item.Message);
    }
    if (!item.Suggestion.empty()) out += "\n   hint: " + item.Suggestion;
    out += '\n';
  }
  return out;
}

base::Error ValidationReport::Err() const {
  if (Items.empty()) return {};
  return ValidationError{std::make_shared<const ValidationReport>(*this)}.ToError();
}

std::string ValidationError::Error() const { return Report ? Report->String() : "ok"; }

base::Error ValidationError::ToError() const { return base::Error::Kinded(Error(), ErrValidation); }

}  // namespace subjectpattern
