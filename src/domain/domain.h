// Domain templates: the five knowledge-base skeletons compiled into the program, and
// seeding a database from one of them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace domain {

struct EntityType {
  std::string type;
  std::string description;
};

struct Pred {
  std::string predicate;
  std::string description;
};

struct SeedQuad {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string layer;
};

struct Definition {
  std::string domain;
  std::string name;
  std::string description;
  std::string instance_pattern;
  std::vector<EntityType> entity_types;
  std::map<std::string, std::vector<Pred>> predicates;  // by layer
  std::vector<SeedQuad> seed;                           // in file order
};

// The ids of the embedded templates, ascending.
base::Result<std::vector<std::string>> List();
base::Result<Definition> Load(const std::string& id);
// Appends the seed facts in one batch; returns how many were appended.
base::Result<int> Seed(const base::Context& ctx, store::Store& s, const Definition& def);

}  // namespace domain
