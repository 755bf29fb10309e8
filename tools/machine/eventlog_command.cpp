// eventlog query [--source S] [--since T]: the machine's Application event log, printed the way
// the Windows event log's command-line tool prints records in text form.
#include <iostream>
#include <memory>

#include "tools/eventlog/event_log_text.h"
#include "tools/machine/commands.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

struct QueryOptions {
  std::string source;
  std::string since;
};

int Query(const QueryOptions& options) {
  EventLogFilter filter;
  if (!options.source.empty())
    filter.source = options.source;
  std::int64_t since = 0;
  if (!options.since.empty() && ParseUtc(options.since, since))
    filter.since_ns = since;
  PrintEventLog(std::cout, filter);
  return 0;
}

const bool registered = RegisterCommands(75, [](CommandSet& set) {
  auto options = std::make_shared<QueryOptions>();
  auto* eventlog = set.Add(&set.app(), "eventlog", "the Application event log of the machine");
  eventlog->require_subcommand(1);
  auto* query = set.Add(eventlog, "query", "prints the records, oldest first");
  query->add_option("--source", options->source, "only records of this event source");
  query->add_option("--since", options->since, "only records written at or after this time")
      ->check(UtcTime());
  set.Handle(query, [=] { return Query(*options); });
});

}  // namespace
}  // namespace glint::tools
