// Generations racing loads, built with the thread sanitizer: the sanitizer fails the run
// (exit status 66) on any data race; the checks below fail it on a wrong subject.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/subjectpattern/manager.h"

namespace {

using subjectpattern::DomainSpec;

// Alternates between two spec sets that give different subjects for the same name.
class FlipProvider : public subjectpattern::Provider {
 public:
  base::Result<std::vector<DomainSpec>> Load(const base::Context&) override {
    const bool odd = (++n_ % 2) == 1;
    return std::vector<DomainSpec>{
        {.Name = "data.health", .Pattern = odd ? "data.health.:scope" : "data.beacon.:scope",
         .Attributes = {{"scope", {.Regex = "^[a-z][a-z0-9-]*$"}}}},
        {.Name = "data.query", .Pattern = "data.query.:scope.vell.:op",
         .Attributes = {{"op", {.Enum = {"get", "query"}}}}}};
  }
  base::Result<base::Instant> ModTime(const base::Context&) override {
    return base::Instant::FromUnix(1700000000 + n_);
  }

 private:
  std::atomic<int> n_{0};
};

}  // namespace

int main() {
  subjectpattern::Manager m(std::make_shared<FlipProvider>());
  if (auto err = m.Load()) {
    std::fprintf(stderr, "first load: %s\n", err.text().c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> generated{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        const auto h = m.Generate("Data.Health", {{"scope", "building"}});
        if (h.Subject != "data.health.building" && h.Subject != "data.beacon.building") ++wrong;
        const auto q = m.Generate("data.query", {{"scope", "building"}, {"op", "get"}});
        if (q.Subject != "data.query.building.vell.get") ++wrong;
        const auto bad = m.Generate("data.query", {{"scope", "building"}, {"op", "put"}});
        if (bad.Report.Items.size() != 1) ++wrong;
        if (m.ListDomains().size() != 2) ++wrong;
        (void)m.ModTime();
        ++generated;
      }
    });
  }
  // Two loaders, so that loads also meet each other.
  std::vector<std::thread> loaders;
  for (int t = 0; t < 2; ++t) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (m.LoadWithContext(base::Context::Background())) ++wrong;
      }
    });
  }
  for (auto& l : loaders) l.join();
  while (generated.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& w : workers) w.join();

  if (wrong.load() != 0) {
    std::fprintf(stderr, "%d wrong results\n", wrong.load());
    return 1;
  }
  std::printf("ok: %ld generations during 400 loads\n", generated.load());
  return 0;
}
