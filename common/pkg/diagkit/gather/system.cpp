/*
 * Collects facts about a Windows host into an archive: script and command output, files, event
 * logs, engine answers and a summary in system.json. The item functions assemble gatherers and run
 * none of them; output appears when Gather is called with a writer. system::Gather runs its
 * scripts in turn, parses some of their output leniently, so that a missing fact becomes empty
 * text or zero, and writes the summary last. The typeperf output takes its own path: a hook trims
 * it, reads it as CSV, puts the busiest processes first and writes it back.
 */
#include "common/pkg/diagkit/gather/system.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/json.h"
#include "base/json_any.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/paths/paths.h"
#include "platform/filepath.h"

namespace norvak::diagkit::gather {
namespace {

// ---- CSV as typeperf writes it: commas, double quotes around fields, "" inside ----

base::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // any records that a row has begun even while field and row are still empty. A line holding only
  // "" therefore gives a row with one empty field, while a blank line gives no row.
  bool quoted = false, any = false;
  size_t i = 0;
  auto endRow = [&]() -> base::Error {
    row.push_back(std::move(field));
    // A moved-from string holds an unspecified value, so it is cleared before the next field uses
    // it.
    field.clear();
    // The first row sets the width for the others. The number in the message counts the rows kept
    // so far, so blank lines are not included.
    if (!rows.empty() && row.size() != rows[0].size()) return base::Error::New("record on line " + std::to_string(rows.size() + 1) + ": wrong number of fields");
    rows.push_back(std::move(row));
    row.clear();
    any = false;
    return {};
  };
  while (i < text.size()) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside quotes stands for one and the field goes on: "a""b" reads as a"b.
        // A single quote ends the quoted part; commas and line breaks before it are data.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field.push_back(c);
      }
      ++i;
      continue;
    }
    // A quote may open a quoted part only while the field is empty; in a"b it is an error.
    if (c == '"' && field.empty()) {
      quoted = any = true;
    } else if (c == '"') {
      return base::Error::New("bare \" in non-quoted field");
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF is stepped over as one line end; a CR alone also ends the row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty() || !row.empty()) {
        if (auto err = endRow()) return err;
      }
    } else {
      field.push_back(c);
      any = true;
    }
    ++i;
  }
  if (quoted) return base::Error::New("extraneous or missing \" in quoted-field");
  // The last line may lack a line break; its row is kept all the same.
  if (any || !field.empty() || !row.empty()) {
    if (auto err = endRow()) return err;
  }
  return rows;
}

// Quotes only the fields that need it: those with a comma, a quote or a line break, and those that
// begin with a space or tab. Other fields lose the quotes they were read with, so "1.5" comes out
// as 1.5. Each row ends with a line feed, the last one too.
std::string WriteCSV(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      if (j > 0) out.push_back(',');
      const std::string& f = row[j];
      const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
      if (!quote) {
        out += f;
        continue;
      }
      out.push_back('"');
      for (char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

// A column's original position with the sum of its samples, so that the position survives sorting
// by the sum.
struct IdxCPU {
  size_t Idx;
  double CPU;
};

// Adds up each column over the sample rows. Column 0 holds the time of the sample, so it is never
// parsed; it gets 1e32 instead, far above real CPU sums, and so stays first in the descending
// sort. One cell that is not a number fails the whole sum, though blanks around a number are
// accepted. No rows give no sums.
base::Result<std::vector<IdxCPU>> generateIdxSum(const std::vector<std::vector<std::string>>& data) {
  std::vector<IdxCPU> sums;
  if (data.empty()) return sums;
  for (size_t j = 0; j < data[0].size(); ++j) sums.push_back({j, j == 0 ? 1e32 : 0.0});
  for (const auto& row : data) {
    for (size_t j = 1; j < row.size() && j < sums.size(); ++j) {
      double v = 0;
      const std::string cell(base::TrimSpace(row[j]));
      auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
      // from_chars reports success when it stops early, as on 1.5x, so the end pointer must also
      // have reached the end of the cell.
      if (ec != std::errc() || end != cell.data() + cell.size() || cell.empty()) {
        return base::Error::New("strconv.ParseFloat: parsing " + base::Quote(row[j]) + ": invalid syntax");
      }
      sums[j].CPU += v;
    }
  }
  return sums;
}

// Entry k of the result is the old position of the column that moves to place k. With a time
// column and two process columns that sum to 3 and 12, the table is 0, 2, 1.
base::Result<std::vector<size_t>> generateRemapTable(const std::vector<std::vector<std::string>>& data) {
  auto sums = generateIdxSum(data);
  if (!sums.ok()) return sums.error();
  // The sort is stable, so columns with equal sums, such as idle processes at zero, keep their
  // original order.
  std::stable_sort(sums->begin(), sums->end(), [](const IdxCPU& a, const IdxCPU& b) { return a.CPU > b.CPU; });
  std::vector<size_t> remap;
  for (const auto& s : sums.value()) remap.push_back(s.Idx);
  return remap;
}

// Turns a script's JSON object into a map with lower-case keys. Text that does not parse, an array
// or a bare value gives an empty map, so the lookups in Text and Number fall back to their
// defaults and the summary can still be written.
std::map<std::string, base::json::Any> ParseRecord(const std::string& text) {
  // With the last argument false, bad input gives a discarded value to test for instead of an
  // exception.
  base::json::Any doc = base::json::Any::parse(text, nullptr, false);
  std::map<std::string, base::json::Any> out;
  if (doc.is_discarded() || !doc.is_object()) return out;
  // Keys match field names whatever their case.
  for (auto it = doc.begin(); it != doc.end(); ++it) out[base::ToLower(it.key())] = it.value();
  return out;
}

// An absent key and a value that is not a string both read as empty text; callers cannot tell them
// apart.
std::string Text(const std::map<std::string, base::json::Any>& m, std::string_view key) {
  auto it = m.find(base::ToLower(key));
  return it != m.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Zero stands for an absent key as well as for a value that is not a JSON number; digits inside
// quotes are a string and give zero too.
uint64_t Number(const std::map<std::string, base::json::Any>& m, std::string_view key) {
  auto it = m.find(base::ToLower(key));
  return it != m.end() && it->second.is_number() ? it->second.get<uint64_t>() : 0;
}

// Runs one script as a gatherer against the archive and hands back the output it captured, so the
// caller parses the same run that was archived instead of starting the script twice. stdout_ must
// be read after Gather. Without a timeout argument, a zero duration is passed on.
std::string RunScript(const base::Context& ctx, ArchiveWriter& w, const std::string& base, const std::string& text,
                      base::Duration timeout = {}) {
  auto s = Script(base, text)->WithTimeout(timeout);
  s->Gather(ctx, w);
  return s->stdout_;
}

}  // namespace

// Expects the header in row 0 and samples below it. The order is worked out from the samples
// alone, because header names are not numbers, and then applied to the header as well, so that
// each name stays above its own figures. With no samples, or with a cell that does not parse, the
// rows come back unchanged.
std::vector<std::vector<std::string>> sortByCPU(std::vector<std::vector<std::string>> rows) {
  if (rows.size() < 2) return rows;
  const std::vector<std::vector<std::string>> data(rows.begin() + 1, rows.end());
  auto remap = generateRemapTable(data);
  if (!remap.ok()) return rows;
  for (auto& row : rows) {
    std::vector<std::string> next;
    // A cell missing from a short row becomes empty, so the columns after it do not slide under
    // the wrong name.
    for (size_t j : remap.value()) next.push_back(j < row.size() ? row[j] : "");
    row = std::move(next);
  }
  return rows;
}

// Makes typeperf output readable: counter paths shrink to process names, the lines around the
// table go, and the columns are ordered by CPU use. The steps build on each other, so if the CSV
// cannot be read the result is the text as shortened so far, not the raw input.
std::string formatTypeperf(std::string text) {
  // Reduces \\HOST\Process(idle)\% Processor Time to idle. Excluding quotes keeps a match within
  // one CSV field, and the name ends only where the closing parenthesis is followed by the
  // counter's name, so a process name may itself contain parentheses.
  static const base::Regexp counter = base::Regexp::MustCompile(R"(\\\\[^\\"]*\\Process\(([^"]*?)\)\\% Processor Time)");
  text = counter.ReplaceAllString(text, "$1");
  auto pieces = base::Split(text, "\n");
  // Cuts the blank first line and the last three pieces: two closing messages and the empty piece
  // after the final line feed. Of seven pieces, the second to the fourth remain. The cut comes
  // before ReadCSV because the messages have fewer fields than the table and would make it fail.
  if (pieces.size() >= 6) {
    text = base::Join(std::vector<std::string>(pieces.begin() + 1, pieces.end() - 3), "\n");
  }
  auto rows = ReadCSV(text);
  if (!rows.ok()) return text;
  // Text made only of line breaks has no rows and is not an error; it is returned as it is.
  if (rows->empty()) return text;
  return WriteCSV(sortByCPU(std::move(rows).value()));
}

// Finds the pattern anywhere in the text, so words around it do not matter. The last group is the
// offset from UTC in minutes, and subtracting it turns local time into UTC: 12:00 with +060 is
// 11:00. The pattern checks digits, not ranges; timegm carries an excess over, so month 13 becomes
// January of the next year.
std::optional<base::Time> parseDate(std::string_view text) {
  static const base::Regexp re = base::Regexp::MustCompile(R"((\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)\.(\d{6})([+-]\d{3}))");
  const auto m = re.FindStringSubmatch(text);
  if (m.empty()) return std::nullopt;
  // stol reads base 10 and accepts a sign, so 08 is eight and +060 is sixty.
  auto n = [&](size_t i) { return std::stol(m[i]); };
  struct tm tm {};
  tm.tm_year = static_cast<int>(n(1) - 1900);
  tm.tm_mon = static_cast<int>(n(2) - 1);
  tm.tm_mday = static_cast<int>(n(3));
  tm.tm_hour = static_cast<int>(n(4));
  tm.tm_min = static_cast<int>(n(5));
  tm.tm_sec = static_cast<int>(n(6));
  // timegm takes the fields as UTC whatever the host's zone. mktime would apply the local offset,
  // on top of the one subtracted below.
  const time_t secs = timegm(&tm);
  return base::FromUnixNano(0) + std::chrono::seconds(secs) + std::chrono::microseconds(n(7)) -
         std::chrono::minutes(n(8));
}

// Names the virtualisation platform from maker and model texts; the first rule that matches wins.
// The checks that respect case come first and may look at the model and the board; the table after
// them searches the manufacturer alone, in lower case. A Microsoft manufacturer with another model
// thus still ends as hyper-v, through the table. The unnamed memory argument has no effect.
std::string detectHypervisor(const std::string& manufacturer, const std::string& model, uint64_t,
                             const std::string& boardManufacturer, const std::string& boardProduct) {
  auto has = [](const std::string& s, std::string_view sub) { return base::Contains(s, sub); };
  if (has(manufacturer, "VMware") || has(model, "VMware")) return "vmware";
  if (has(manufacturer, "Parallels") || has(model, "Parallels") || has(boardManufacturer, "Parallels") ||
      has(boardProduct, "Parallels")) {
    return "parallels";
  }
  if (has(manufacturer, "Microsoft") && has(model, "Virtual Machine")) return "hyper-v";
  if (has(manufacturer, "QEMU")) return "qemu";
  // A list of pairs and not a map, so the keys are tried in the order written here.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"vmware", "vmware"}, {"microsoft", "hyper-v"}, {"parallels", "parallels"}, {"qemu", "qemu"},
      {"bhyve", "bhyve"},   {"xhyve", "xhyve"},       {"xen", "xen"}};
  const std::string lower = base::ToLower(manufacturer);
  for (const auto& [key, name] : table) {
    if (has(lower, key)) return name;
  }
  return "unknown";
}

void system::Gather(const base::Context& ctx, ArchiveWriter& w) {
  // Taken once, before the scripts start, so the three dates and the uptime refer to the same
  // moment however long the scripts run.
  const base::Time now = base::Now();
  const int64_t unix = base::UnixNano(now) / 1000000000;
  auto os = ParseRecord(RunScript(ctx, w, "system/win32_operatingsystem.json",
                                  "Get-CimInstance Win32_OperatingSystem | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json", 30s));
  auto cs = ParseRecord(RunScript(ctx, w, "system/win32_computersystem.json",
                                  "Get-CimInstance Win32_ComputerSystem | Select-Object -ExcludeProperty Cim*, OemLogoBitMap -Property *| ConvertTo-Json"));
  auto cpu = ParseRecord(RunScript(ctx, w, "system/win32_processor.json",
                                   "Get-CimInstance Win32_Processor | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-json"));
  auto board = ParseRecord(RunScript(ctx, w, "system/win32_baseboard.json",
                                     "Get-CimInstance Win32_BaseBoard | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json"));
  RunScript(ctx, w, "system/CurrentVersion.txt", "Get-Item 'Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion'");
  RunScript(ctx, w, "system/MpComputerStatus.txt", "Get-MpComputerStatus");
  std::string kernel;
  // The table prints a name, padding and a value on each line. Splitting at the first blank only
  // keeps the value in one piece, and trimming removes the padding and a trailing carriage return.
  // If several names contain BuildVersion, the last one counts.
  for (const auto& line : base::Split(RunScript(ctx, w, "system/PSVersionTable", "$PSVersionTable"), "\n")) {
    auto parts = base::SplitN(line, " ", 2);
    if (parts.size() == 2 && base::Contains(base::TrimSpace(parts[0]), "BuildVersion")) kernel = std::string(base::TrimSpace(parts[1]));
  }
  // A boot time that does not read is the zero time of January 1 of year 1, beyond what a
  // nanosecond clock holds: its text and Unix seconds are written directly.
  const auto boot = parseDate(Text(os, "LastBootUpTime"));
  const int64_t bootUnix =
      boot ? std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count() : -62135596800LL;
  const std::string cpuCaption = Text(cpu, "Caption");
  // Written in the record's own member order, not sorted.
  std::string out = "{\n";
  // Appends one member. dump() quotes and escapes the value, but the key goes in as it stands, so
  // it must need no escaping. last belongs on the final call alone: it leaves out the comma, which
  // JSON does not allow after the last member.
  auto add = [&](const char* key, const base::json::Any& v, bool last = false) {
    out += std::string("  \"") + key + "\": " + v.dump() + (last ? "\n" : ",\n");
  };
  add("date_local", TimeText(now, false));
  add("date_utc", TimeText(now, true));
  add("date_unix", unix);
  add("os_arch", "amd64");
  add("os_name", "windows");
  add("os_variant", Text(os, "Caption"));
  add("os_version", Text(os, "Version"));
  add("os_kernel_version", kernel);
  add("os_build_number", Text(os, "BuildNumber"));
  add("time_boot", boot ? TimeText(*boot, true) : "0001-01-01 00:00:00 +0000 UTC");
  // Without a readable boot time this counts from year 1: a clock at 1700000000 gives 63835596800
  // seconds, which shows that the boot time is unknown.
  add("time_up_seconds", unix - bootUnix);
  add("hypervisor_status", "");
  add("virt_system", detectHypervisor(Text(cs, "Manufacturer"), Text(cs, "Model"), Number(cs, "TotalPhysicalMemory"),
                                      Text(board, "Manufacturer"), Text(board, "Product")));
  add("mem_total", Number(cs, "TotalPhysicalMemory"));
  // Windows reports free memory in kilobytes but the total in bytes; the factor puts both members
  // in bytes.
  add("mem_free", Number(os, "FreePhysicalMemory") * 1024);
  add("cpu_cores", Number(cpu, "NumberOfCores"));
  add("cpu_threads", Number(cpu, "NumberOfLogicalProcessors"));
  // The processor caption names family, model and stepping in a single text, so these three
  // members carry it whole.
  add("cpu_family", cpuCaption);
  add("cpu_model", cpuCaption);
  add("cpu_stepping", cpuCaption);
  add("cpu_name", Text(cpu, "Name"));
  add("cpu_flags", nullptr, true);
  w.WriteString(out + "}\n", "system.json");
}

// Writes one entry for each process. If the list cannot be had, the error goes to a file of its
// own and processes.txt is not written; if a single command line cannot be read, an entry with the
// pid says so and the others are still listed.
void ProcessGatherer::Gather(const base::Context&, ArchiveWriter& w) {
  auto procs = ListProcesses();
  if (!procs.ok()) {
    w.WriteString(procs.error().Message(), "system/processes.err.txt");
    return;
  }
  std::vector<std::string> lines;
  for (const auto& p : procs.value()) {
    if (!p.cmdline.ok()) {
      lines.push_back(base::Sprintf("pid %d: unable to query cmdline: %v", p.pid, p.cmdline.error()));
    } else if (p.cmdline.value().empty()) {
      lines.push_back(base::Sprintf("pid: %d: unable to query cmdline", p.pid));
    } else {
      lines.push_back(p.cmdline.value());
    }
  }
  w.WriteString(base::Join(lines, "\n"), "system/processes.txt");
}

// Builds the event query as PowerShell text. Joining with "," between outer quotes turns the names
// A and B into "A","B", an array of two. The values are pasted in unescaped, so Hours and Levels
// must be plain numbers or lists of them, and names must hold no quote or dollar sign.
std::string WinEvent::Script() const {
  // Get-WinEvent raises an error when no event matches; ErrorAction Ignore turns that into empty
  // output.
  return "$lst = (Get-Date).AddHours(-" + Hours + "); " + "$lns = \"" + base::Join(LogNames, "\",\"") + "\"; " +
         "$ps = \"" + base::Join(Providers, "\",\"") + "\"; " + "$ll = " + Levels + "; " +
         "Get-WinEvent -FilterHashtable @{Logname=$lns; StartTime=$lst; Level=$ll; ProviderName=$ps} -ErrorAction Ignore |  ConvertTo-Csv";
}

// The gather:: prefix is needed: inside this class, plain Script means the member that builds the
// query text, which hides the namespace's function of that name.
void WinEvent::Gather(const base::Context& ctx, ArchiveWriter& w) { gather::Script(Name, Script())->WithTimeout(Timeout)->Gather(ctx, w); }

// Queries that may be slow carry timeouts of their own, from 30 to 90 seconds. The typeperf entry
// takes five samples, which formatTypeperf then ranks by their sum. File entries are given a
// folder prefix ending in a slash, while the others are given a full archive name.
Gatherers SystemItems() {
  Gatherers out{std::make_shared<system>(), std::make_shared<ProcessGatherer>(),
                Cmd("system/processor-time.csv", "typeperf", {"\\Process(*)\\% Processor Time", "-sc", "5", "-y"})->WithHook(formatTypeperf),
                Cmd("system/tasklist", "tasklist", {"/V"}),
                Script("system/processes.json", "Get-Process | Select-Object Handles,Name,NPM,PM,SI,VM,WS | ConvertTo-Json -Depth 1")->WithTimeout(90s),
                Script("system/services.json", "Get-Service | ConvertTo-Json -Depth 1"),
                Script("system/features.json", "Get-WindowsOptionalFeature -Online | ConvertTo-Json")->WithTimeout(45s),
                Script("system/programs.json", "Get-ItemProperty HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\* |  Select-Object DisplayName, DisplayVersion, Publisher, InstallDate | ConvertTo-Json"),
                Script("system/hotfixes.json", "Get-Hotfix | Select-Object -Property PSComputerName,Description,HotFixID,InstalledBy,@{Name='InstalledOn'; Expression={$_.InstalledOn.DateTime}} | ConvertTo-Json"),
                Script("system/drivers.csv", "driverquery /FO CSV")->WithTimeout(30s),
                Script("system/df", "Get-CimInstance win32_logicaldisk"),
                std::make_shared<File>("system/", "C:\\Windows\\System32\\winevt\\Logs\\System.evtx"),
                Script("system/ubr", "(Get-ItemProperty 'HKLM:\\Software\\Microsoft\\Windows NT\\CurrentVersion' -Name UBR).UBR"),
                Script("system/bcdedit", "bcdedit /enum"),
                Script("system/start-options", "Get-ItemProperty HKLM:\\SYSTEM\\CurrentControlSet\\Control -Name SystemStartOptions"),
                Script("hyperv/pipes.txt", "Get-ChildItem \\\\.\\pipe\\"),
                std::make_shared<WinEvent>("hyperv/events.csv", "24", std::vector<std::string>{"Microsoft-Windows-Hyper-V*"},
                                           std::vector<std::string>{"Microsoft-Windows-Hyper-V-*"}, "8,7,6,5,4,3,2,1,0", 90s)};
  return out;
}

// Many queries appear twice, once as a formatted list to read and once as JSON for tools; the two
// need different names to stay apart in the archive.
Gatherers NetworkItems() {
  // getenv gives null for an unset variable, and a string cannot be made from null, so the hosts
  // path then starts with an empty part.
  const char* windir = ::getenv("windir");
  return {Cmd("network/ipconfig", "ipconfig", {"/allcompartments", "/all"}),
          Script("network/Get-NetIPAddress.json", "Import-Module NetTCPIP; Get-NetIPAddress | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json"),
          Script("network/Get-NetIPInterface", "Import-Module NetTCPIP; Get-NetIPInterface | FL *"),
          Script("network/Get-NetIPInterface.json", "Import-Module NetTCPIP; Get-NetIPInterface | Select-Object -ExcludeProperty Cim* -Property *| ConvertTo-Json"),
          Script("network/Get-NetNat", "Import-Module NetNat; Get-NetNat | FL *"),
          Script("network/Get-NetNat.json", "Import-Module NetNat; Get-NetNat | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json"),
          Script("network/Get-NetNatStaticMapping", "Import-Module NetNat; Get-NetNatStaticMapping | FL *"),
          Script("network/Get-NetNatStaticMapping.json", "Import-Module NetNat; Get-NetNatStaticMapping | Select-Object -ExcludeProperty Cim* -Property *| ConvertTo-Json"),
          Script("network/Get-NetConnectionProfile", "Import-Module NetConnection; Get-NetConnectionProfile | FL *"),
          Script("network/Get-NetConnectionProfile.json", "Import-Module NetConnection; Get-NetConnectionProfile | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json"),
          Script("network/Get-NetRoute", "Import-Module NetTCPIP; Get-NetRoute | FL *"),
          Script("network/Get-NetRoute.json", "Import-Module NetTCPIP; Get-NetRoute | Select-Object -ExcludeProperty Cim* -Property * | ConvertTo-Json"),
          std::make_shared<File>("network/", platform::Join(windir ? windir : "", "System32", "drivers", "etc", "hosts")),
          Cmd("network/nslookup-localhost", "nslookup", {"localhost"})->WithRetries(5),
          Cmd("network/nslookup-google", "nslookup", {"www.google.com"})->WithRetries(5),
          Script("network/dns-servers", "Get-CimInstance Win32_networkadapterconfiguration | ? { $_.DefaultIPGateway } | fl *"),
          Script("network/internet-settings", "Get-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings'"),
          Cmd("network/netstat-rs", "netstat", {"-rs"}),
          Cmd("network/netstat-abno", "netstat", {"-abno"}),
          Cmd("network/excluded-port-range", "netsh", {"interface", "ipv4", "show", "excludedportrange", "protocol=tcp"}),
          Script("hyperv/Get-VMSwitch", "Import-Module Hyper-V; Get-VMSwitch -ComputerName . | FL *")->WithTimeout(60s),
          Script("hyperv/Get-VMSwitch.json", "Import-Module Hyper-V; Get-VMSwitch -ComputerName . | ConvertTo-Json -Depth 2")->WithTimeout(60s)};
}

// Entries whose path depends on the host are added only when that path is found; a failed lookup
// costs its own entry and leaves the rest of the list intact.
Gatherers NorvakItems() {
  // One budget object goes to all the engine requests below, so they draw on the same five seconds
  // instead of five seconds each.
  auto budget = std::make_shared<sharedTimeout>(5s);
  Gatherers out;
  const std::pair<const char*, const char*> routes[] = {
      {"norvak/version", "/v1.43/version"},   {"norvak/info", "/v1.43/info"},         {"norvak/ps", "/v1.43/containers/json?all=1"},
      {"norvak/nodes", "/v1.43/nodes"},       {"norvak/services", "/v1.43/services"}, {"norvak/networks", "/v1.43/networks"}};
  for (const auto& [base, route] : routes) {
    out.push_back(std::make_shared<HTTPGET>(base, SocketTransport(PipePath("norvakDesktopEngine"), 1s), "localhost", route, budget));
  }
  out.push_back(Script("norvak/reg-container.json", "Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization\\Containers' | Select-Object -ExcludeProperty PS* | ConvertTo-Json"));
  out.push_back(Script("hyperv/reg-hns", "Get-ChildItem HKLM:\\SYSTEM\\CurrentControlSet\\Services\\hns -Recurse"));
  out.push_back(Cmd("hyperv/hcsdiag", "hcsdiag", {"list"}));
  out.push_back(Cmd("hyperv/hnsdiag", "hnsdiag", {"list", "all"}));
  out.push_back(std::make_shared<File>("hyperv/", "C:\\Windows\\System32\\winevt\\Logs\\Microsoft-Windows-Host-Network-Service-Admin.evtx"));
  out.push_back(std::make_shared<WinEvent>(
      "norvak/container-events.csv", "24",
      std::vector<std::string>{"Microsoft-Windows-Containers-Wcifs/Operational", "Microsoft-Windows-Containers-Wcnfs/Operational",
                               "Microsoft-Windows-Hyper-V*", "Application"},
      std::vector<std::string>{"Norvak*", "Microsoft-Windows-Hyper-V-*"}, "8,7,6,5,4,3,2,1,0", 90s));
  const std::string home = paths::Home();
  // An empty home would leave a path relative to the working directory, so the entry is dropped
  // instead.
  if (home.empty()) {
    Log().Error("Failed to obtain path to Norvak daemon config file.");
  } else {
    out.push_back(std::make_shared<File>("norvak/", platform::Join(home, ".norvak", "windows-daemon.json")));
  }
  auto hns = paths::ProgramData("Microsoft", "Windows", "HNS", "HNS.data");
  if (hns.ok()) {
    out.push_back(std::make_shared<File>("hyperv/", hns.value()));
  } else if (base::ErrnoOf(hns.error()) != ENOENT) {
    Log().Errorf("querying path to HNS.data: %v", hns.error());
  }
  return out;
}

// Each command has a five-second limit of its own, unlike the engine requests in NorvakItems,
// which share one.
Gatherers NorvakCLIItems() {
  Gatherers out;
  const std::pair<const char*, std::vector<std::string>> items[] = {
      {"norvak/context-ls", {"context", "ls"}},
      {"norvak/context-inspect-default", {"context", "inspect", "default"}},
      {"norvak/context-inspect-desktop-linux", {"context", "inspect", "desktop-linux"}},
      {"norvak/context-inspect-desktop-windows", {"context", "inspect", "desktop-windows"}}};
  for (const auto& [base, args] : items) out.push_back(Cmd(base, "norvak", args)->WithTimeout(5s));
  return out;
}

}  // namespace norvak::diagkit::gather
