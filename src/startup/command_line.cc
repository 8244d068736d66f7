/*
 * Turns the daemon's arguments into a watch_config plus an accepted record, or into the first
 * refusal met, which carries a severity, a message and whether the usage line should be shown.
 * getopt walks the options in order, and each argument is checked by a small parser before it is
 * stored and logged at debug level. Once the options are done, the retrieval program is required,
 * a group is derived for a non-root uid left at gid 0, options placed among the operands are
 * refused, and the operands become watched files or patterns, each taken once. Fields are written
 * into config as they are parsed, so after a refusal config holds everything accepted before it.
 */
#include "startup/command_line.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "common/alloc_seam.h"
#include "common/facility_table.h"
#include "common/text.h"
#include "files/pattern.h"

namespace brantwick {

namespace {

// Decimal digits only, and no more than 32 bits: anything else could be a
// mistyped name that would leave the daemon running as root.
std::optional<std::uint32_t> plain_number(const char* text) noexcept {
  // An empty argument is refused rather than read as 0, which as a uid would mean root.
  if (*text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  // The value is kept in 64 bits and checked after each digit, so it can never wrap. Before a
  // multiplication it is at most UINT32_MAX, and the product stays below 2^36. For example,
  // "4294967296" passes 32 bits on its last digit and is refused.
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An interval that "Sleeping for %d seconds" can still show as it is.
std::optional<std::uint32_t> interval_seconds(const char* text) noexcept {
  const std::optional<std::uint32_t> value = plain_number(text);
  // For example, 2147483647 is accepted and 2147483648 is refused, because %d would show it as
  // negative.
  if (!value || *value > INT32_MAX) return std::nullopt;
  return value;
}

// A delay of at most a day: a longer one would keep a change waiting past
// anything an operator watches for.
std::optional<std::uint32_t> delay_seconds(const char* text) noexcept {
  const std::optional<std::uint32_t> value = plain_number(text);
  // 86400 is accepted and 86401 is refused.
  if (!value || *value > 86'400) return std::nullopt;
  return value;
}

// A name the database knows, or a plain number taken as it is.
std::optional<std::uint32_t> user_id(const char* text) noexcept {
  // The name lookup comes first, so a user whose name is all digits gives that user's uid, not the
  // number the name spells.
  if (const struct passwd* user = getpwnam(text)) return user->pw_uid;
  return plain_number(text);
}

// Same order as user_id: a group name wins over a numeric reading of the same text.
std::optional<std::uint32_t> group_id(const char* text) noexcept {
  if (const struct group* group = getgrnam(text)) return group->gr_gid;
  return plain_number(text);
}

refusal refused(int severity, const char* format, ...) noexcept
    BRANTWICK_PRINTF_LIKE(2, 3);

refusal refused(int severity, const char* format, ...) noexcept {
  refusal r;
  r.severity = severity;
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the text to fit r.text and ends it with a NUL, so a very long path shortens the
  // message instead of overrunning it.
  std::vsnprintf(r.text, sizeof r.text, format, args);
  va_end(args);
  return r;
}

// Bad syntax: the usage line goes to standard error before the message.
refusal refused_with_usage(int severity, const char* format) noexcept {
  // The message is passed as an argument to "%s", so a '%' in it is printed as it is and never
  // read as a conversion.
  refusal r = refused(severity, "%s", format);
  r.usage = true;
  return r;
}

// watch_head's own path is never compared: the walk starts at its successor and skips entries that
// hold no path.
bool is_watched(const watch_config& config, std::string_view path) noexcept {
  for (const watched_file* file = config.watch_head.next.get(); file;
       file = file->next.get())
    if (file->path && *file->path == path) return true;
  return false;
}

// Appends the file after `tail` and gives the new tail.
std::variant<watched_file*, refusal> add_watched_file(const watch_config& config,
                                                      watched_file* tail,
                                                      const char* path) noexcept {
  // For a repeated path, the unchanged tail comes back, so the caller keeps appending after the
  // same entry.
  if (is_watched(config, path)) return tail;
  // When allocation_should_fail reports true for this site, the entry is handled exactly as a
  // failed allocation.
  watched_file* entry = allocation_should_fail(alloc_site::watched_entry)
                            ? nullptr
                            : new (std::nothrow) watched_file;
  if (entry == nullptr) return refused(sev_critical, "Memory allocation failed [1]");
  // The entry is linked before its path is copied. If the copy fails, the reset below unlinks and
  // frees it, so the list never keeps an entry without a path.
  tail->next.reset(entry);
  if (!copy_text(entry->path, path, alloc_site::watched_path)) {
    tail->next.reset();
    return refused(sev_critical, "Memory allocation failed [2]");
  }
  log_event(config, sev_debug, "Will watch log file '%s'", entry->path->c_str());
  return entry;
}

// Its matches are looked for once the daemon runs; the same pattern twice is
// one.
std::optional<refusal> add_pattern(watch_config& config, const char* text) noexcept {
  // Duplicates are found by exact text, so two spellings of the same pattern are both kept.
  if (std::any_of(config.patterns.begin(), config.patterns.end(),
                  [&](const watch_pattern& p) { return p.text == text; }))
    return std::nullopt;
  // push_back may throw while the function is noexcept, so the allocation failure is turned into a
  // refusal here.
  try {
    config.patterns.push_back(watch_pattern{text});
  } catch (const std::bad_alloc&) {
    return refused(sev_critical, "Memory allocation failed [2]");
  }
  log_event(config, sev_debug, "Will watch log files matching '%s'", text);
  return std::nullopt;
}

// Operands are files, and an option placed after them would be dropped
// without a word (a -u among them would leave the daemon root); "--" lets a
// file whose name begins with a dash through.
std::optional<refusal> refuse_late_options(int argc, char** argv, int first) noexcept {
  // getopt stopped right after a "--", so every operand is taken as a file, even one beginning
  // with a dash.
  if (first > 0 && std::strcmp(argv[first - 1], "--") == 0) return std::nullopt;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return std::nullopt;
    if (argv[i][0] == '-')
      return refused(sev_error, "Option '%s' given after the log files", argv[i]);
  }
  return std::nullopt;
}

// Takes every operand as a watched file, in order, each once.
std::optional<refusal> add_watched_files(watch_config& config, int argc, char** argv,
                                         int first) noexcept {
  // The walk reaches the current end first, so files already in config stay ahead of the new ones.
  watched_file* tail = &config.watch_head;
  while (tail->next) tail = tail->next.get();
  // Once files_only is set, a later "--" is an ordinary file name. Operands still go through
  // is_pattern either way.
  bool files_only = first > 0 && std::strcmp(argv[first - 1], "--") == 0;
  for (int i = first; i < argc; ++i) {
    if (!files_only && std::strcmp(argv[i], "--") == 0) {
      files_only = true;
      continue;
    }
    if (is_pattern(argv[i])) {
      if (std::optional<refusal> r = add_pattern(config, argv[i])) return *r;
      continue;
    }
    auto added = add_watched_file(config, tail, argv[i]);
    if (auto* r = std::get_if<refusal>(&added)) return *r;
    // This get_if cannot be null, because the refusal case has already returned.
    tail = *std::get_if<watched_file*>(&added);
  }
  return std::nullopt;
}

// The first -m replaces the default notice.
std::optional<refusal> add_notice_option(watch_config& config, bool& given,
                                         const char* text) noexcept {
  // On the first -m the default notices are dropped by setting count to 0. Later -m options
  // append, and a repeated notice is silently ignored.
  if (!given) config.notices.count = 0;
  given = true;
  switch (add_notice(config.notices, text)) {
    case notice_added::unusable:
      return refused(sev_error, "Unusable notice '%s'", text);
    case notice_added::too_many:
      return refused(sev_error, "Too many notices ('%s')", text);
    case notice_added::repeated:
      return std::nullopt;
    case notice_added::added:
      break;
  }
  log_event(config, sev_debug, "Will react to notice '%s'", text);
  return std::nullopt;
}

}  // namespace

std::variant<accepted, refusal> parse_command_line(watch_config& config, int argc,
                                                   char** argv) noexcept {
  accepted settings;
  // An alias, so the -p case writes straight into the returned settings.
  std::optional<std::string>& pidfile = settings.pidfile;
  // A fresh scan of the arguments even if getopt was used before in this process.
  optind = 0;
  // "+": stop at the first operand, as POSIX getopt does.
  bool notices_given = false;
  int option;
  // A letter followed by ':' requires an argument. An unknown letter or a missing argument makes
  // getopt return '?', which falls to the default case.
  while ((option = getopt(argc, argv, "+t:s:u:g:p:r:m:T:R:w:S:M:n")) != -1) {
    switch (option) {
      case 's': {
        const std::optional<std::int32_t> code = find_facility(optarg);
        if (!code) return refused(sev_error, "Unknown syslog facility '%s'", optarg);
        log_event(config, sev_debug, "Switching to syslog facility '%s'", optarg);
        config.facility = *code;
        break;
      }
      case 'p':
        // A second -p is refused rather than replacing the first. -M, -S and -r follow the same
        // rule.
        if (pidfile) {
          return refused(sev_error, "Multiple PID files specified ('%s' and '%s')",
                         pidfile->c_str(), optarg);
        }
        if (!copy_text(pidfile, optarg, alloc_site::pid_path))
          return refused(sev_critical, "Memory allocation failed [3]");
        log_event(config, sev_debug, "Will write PID to file '%s'", pidfile->c_str());
        break;
      case 'u': {
        const std::optional<std::uint32_t> uid = user_id(optarg);
        if (!uid) return refused(sev_error, "Unknown user '%s'", optarg);
        config.uid = *uid;
        log_event(config, sev_debug, "Will run with uid %u", config.uid);
        break;
      }
      case 'g': {
        const std::optional<std::uint32_t> gid = group_id(optarg);
        if (!gid) return refused(sev_error, "Unknown group '%s'", optarg);
        config.gid = *gid;
        log_event(config, sev_debug, "Will run with gid %u", config.gid);
        break;
      }
      case 't': {
        const std::optional<std::uint32_t> seconds = interval_seconds(optarg);
        if (!seconds) return refused(sev_error, "Unusable interval '%s'", optarg);
        config.interval = *seconds;
        log_event(config, sev_debug, "Log checking interval set to %u", config.interval);
        break;
      }
      case 'T': {
        // Unlike -t, -R and -w, the deadline has no bound beyond fitting in 32 bits.
        const std::optional<std::uint32_t> seconds = plain_number(optarg);
        if (!seconds) return refused(sev_error, "Unusable deadline '%s'", optarg);
        config.deadline = *seconds;
        log_event(config, sev_debug, "Retrieval deadline set to %u seconds",
                  config.deadline);
        break;
      }
      case 'R': {
        const std::optional<std::uint32_t> seconds = delay_seconds(optarg);
        if (!seconds) return refused(sev_error, "Unusable retry delay '%s'", optarg);
        config.retry_delay = *seconds;
        log_event(config, sev_debug, "Retry delay set to %u seconds", config.retry_delay);
        break;
      }
      case 'w': {
        const std::optional<std::uint32_t> seconds = delay_seconds(optarg);
        if (!seconds) return refused(sev_error, "Unusable settle delay '%s'", optarg);
        config.settle_delay = *seconds;
        log_event(config, sev_debug, "Settle delay set to %u seconds",
                  config.settle_delay);
        break;
      }
      case 'M':
        if (config.metricsfile) {
          return refused(sev_error, "Multiple metrics files specified ('%s' and '%s')",
                         config.metricsfile->c_str(), optarg);
        }
        if (!copy_text(config.metricsfile, optarg, alloc_site::metrics_path))
          return refused(sev_critical, "Memory allocation failed [6]");
        log_event(config, sev_debug, "Will write metrics to '%s'",
                  config.metricsfile->c_str());
        break;
      case 'S':
        if (config.statefile) {
          return refused(sev_error, "Multiple state files specified ('%s' and '%s')",
                         config.statefile->c_str(), optarg);
        }
        if (!copy_text(config.statefile, optarg, alloc_site::state_path))
          return refused(sev_critical, "Memory allocation failed [5]");
        log_event(config, sev_debug, "Will keep state in '%s'",
                  config.statefile->c_str());
        break;
      case 'n':
        config.foreground = true;
        log_event(config, sev_debug, "Staying in the foreground");
        break;
      case 'm':
        if (std::optional<refusal> r = add_notice_option(config, notices_given, optarg))
          return *r;
        break;
      case 'r':
        if (config.retriever) {
          return refused(sev_error,
                         "Multiple retrieval programs specified ('%s' and '%s'",
                         config.retriever->c_str(), optarg);
        }
        if (!copy_text(config.retriever, optarg, alloc_site::retriever_path))
          return refused(sev_critical, "Memory allocation failed [4]");
        log_event(config, sev_debug, "Will use retrieval program '%s'",
                  config.retriever->c_str());
        break;
      // This is reached for every unrecognised option or missing argument, and parsing stops at
      // once.
      default:
        return refused_with_usage(sev_debug,
                                  "Attempted to start with bad syntax - aborted");
    }
  }

  // Checked only after every option is read, so -r may appear anywhere among them.
  if (!config.retriever) return refused(sev_error, "No retrieval program specified");
  // Kept at group 0, a daemon dropped to a user would still read what root's
  // group may read.
  if (config.uid != 0 && config.gid == 0) {
    // A gid of 0 here, even one given as -g 0, is replaced by the primary group from the uid's
    // passwd entry. For example, with -u 1000 the group comes from uid 1000's entry, and with no
    // entry the start is refused.
    const struct passwd* user = getpwuid(config.uid);
    if (user == nullptr)
      return refused(sev_error, "No group specified for uid %u", config.uid);
    config.gid = user->pw_gid;
    log_event(config, sev_debug, "Will run with gid %u", config.gid);
  }
  // optind now points at the first operand, because the "+" in the option string made getopt stop
  // there.
  if (std::optional<refusal> r = refuse_late_options(argc, argv, optind)) return *r;
  if (std::optional<refusal> r = add_watched_files(config, argc, argv, optind)) return *r;
  // Only the PID file travels in settings; every other choice has already been written into
  // config.
  return settings;
}

}  // namespace brantwick
