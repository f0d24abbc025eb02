// The host's system and network facts, and the engine's and its command line's view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/kinds.h"

namespace norvak::diagkit::gather {

// Holds no state: each Gather queries the host again and keeps nothing for the next call.
struct system : Gatherer {
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "system"; }
};

struct ProcessGatherer : Gatherer {
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "ProcessGatherer"; }
};

// A query for recent Windows events, kept as data until Gather turns it into a script. Hours is a
// count in digits, reaching back from the moment the script runs; Levels is a list such as 8,7,6;
// log and provider names may end in a star.
struct WinEvent : Gatherer {
  WinEvent(std::string name, std::string hours, std::vector<std::string> logs, std::vector<std::string> providers,
           std::string levels, base::Duration timeout)
      : Name(std::move(name)), Hours(std::move(hours)), LogNames(std::move(logs)), Providers(std::move(providers)),
        Levels(std::move(levels)), Timeout(timeout) {}
  void Gather(const base::Context& ctx, ArchiveWriter& w) override;
  std::string String() const override { return "WinEvent"; }
  std::string Script() const;

  std::string Name, Hours;
  std::vector<std::string> LogNames, Providers;
  std::string Levels;
  base::Duration Timeout;
};

Gatherers SystemItems();
Gatherers NetworkItems();
Gatherers NorvakItems();
Gatherers NorvakCLIItems();

// Takes its text by value because it shortens it in place.
std::string formatTypeperf(std::string text);
// Row 0 is the header and column 0 the time; both keep their place.
std::vector<std::vector<std::string>> sortByCPU(std::vector<std::vector<std::string>> rows);
// The moment of a CIM date-time text; none when it does not match (Go's zero time).
std::optional<base::Time> parseDate(std::string_view text);
// Returns unknown when no rule matches; memory does not influence the result.
std::string detectHypervisor(const std::string& manufacturer, const std::string& model, uint64_t memory,
                             const std::string& boardManufacturer, const std::string& boardProduct);

}  // namespace norvak::diagkit::gather
