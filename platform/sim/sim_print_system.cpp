// State of the simulated print system (the contract is in the header).
//
// Impl::mu guards what was read from sim.json: the stamp (kind, mtime, size)
// of the file as last read, the decoded content and the in-memory default
// printer. The in-memory changes of the contract are made in place in that
// content (job status bits, the spooler state, the printer and residual
// lists), so the reload that replaces the content after the file changed
// drops all of them at once and nothing else has to be reset. Every
// operation takes mu, re-reads the file when its stamp moved, copies what it
// needs and lets go; a decode warning is handed to the callback after mu is
// released. Spool files are removed without mu: the spooler state is read
// once under mu at the start of a clear.
//
// Impl::outputMu guards sim-output/: choosing a document's sequence number
// together with creating its file, and appending a line to one of its
// *.jsonl files. Handles hold the Impl through a shared pointer, so a handle
// that outlives the system still writes its journal line. Lock order: mu is
// never held while taking outputMu or the other way round.
//
// A handle is Idle (opened) or Printing (a document file is open); it moves
// Idle -> Printing in startRawDocument and back in endDocument, and its
// destructor ends a document still printing as incomplete.
#include "platform/sim/sim_print_system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/util/format.h"
#include "core/util/json.h"
#include "core/util/json_writer.h"
#include "core/util/strings.h"
#include "os/host.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

// Texts and codes the Windows spooler gives for the same situations.
constexpr int kRpcUnavailableCode = 1722;  // RPC_S_SERVER_UNAVAILABLE
constexpr int kInvalidPrinterNameCode = 1801;  // ERROR_INVALID_PRINTER_NAME
constexpr int kFileNotFoundCode = 2;  // ERROR_FILE_NOT_FOUND, GetDefaultPrinter without a default
constexpr int kInvalidParameterCode = 87;  // ERROR_INVALID_PARAMETER, SetJob with an unknown job id
constexpr int kSharingViolationCode = 32;  // ERROR_SHARING_VIOLATION, a spool file held open

Error spoolerStopped() { return Error("RPC 服务器不可用。", ErrorKind::Other, kRpcUnavailableCode); }
Error invalidPrinterName() { return Error("打印机名无效。", ErrorKind::NotFound, kInvalidPrinterNameCode); }
Error noDefaultPrinter() { return Error("系统找不到指定的文件。", ErrorKind::NotFound, kFileNotFoundCode); }
Error invalidParameter() { return Error("参数错误。", ErrorKind::Other, kInvalidParameterCode); }
Error fileInUse() { return Error("另一个程序正在使用此文件，进程无法访问。", ErrorKind::Busy, kSharingViolationCode); }
Error serviceFault(std::string_view which) { return Error(sprintf("模拟的打印服务故障（%s）", which)); }

// What resuming a job clears: paused (0x1) and the fault bits error (0x2),
// offline (0x20), paper out (0x40) and user intervention (0x400).
constexpr long long kResumeClears = 0x1 | 0x2 | 0x20 | 0x40 | 0x400;

enum class FailAt { None, Open, Start, Write, End };

Error injectedFault(std::string_view mode) { return Error(sprintf("模拟的打印机故障（fail=%s）", mode)); }

std::optional<FailAt> parseFailMode(std::string_view s) {
  if (s.empty()) return FailAt::None;
  if (s == "open") return FailAt::Open;
  if (s == "start") return FailAt::Start;
  if (s == "write") return FailAt::Write;
  if (s == "end") return FailAt::End;
  return std::nullopt;
}

struct SimJob {
  long long id = 0;
  std::string document;
  std::string datatype = "RAW";
  long long status = 0;
};

struct SimPrinter {
  std::string name;
  std::string driver;
  std::string port;
  long long status = 0;
  long long attributes = 0;
  std::string fail;
  FailAt failAt = FailAt::None;
  std::vector<SimJob> jobs;
};

struct SimResidual {
  std::string name;
  std::string port;
};

struct SimContent {
  bool spoolerRunning = true;
  bool failStop = false;
  bool failStart = false;
  std::string spoolDir;
  std::vector<std::string> spoolHeld;
  std::string defaultPrinter;
  std::vector<SimPrinter> printers;
  std::vector<SimResidual> residual;
};

// ---- sim.json ---------------------------------------------------------------

Status decodeJob(const json::value& v, SimJob& j) {
  return decodeRecord(v, "simJob",
                      {{"id", jsonInt64(j.id)},
                       {"document", jsonText(j.document)},
                       {"datatype", jsonText(j.datatype)},
                       {"status", jsonInt64(j.status)}});
}

Status decodePrinter(const json::value& v, SimPrinter& p) {
  const std::function<Status(const json::value&, SimJob&)> job = decodeJob;
  return decodeRecord(v, "simPrinter",
                      {{"name", jsonText(p.name)},
                       {"driver", jsonText(p.driver)},
                       {"port", jsonText(p.port)},
                       {"status", jsonInt64(p.status)},
                       {"attributes", jsonInt64(p.attributes)},
                       {"fail", jsonText(p.fail)},
                       {"jobs", jsonList<SimJob>(p.jobs, nullptr, job)}});
}

Status decodeResidual(const json::value& v, SimResidual& r) {
  return decodeRecord(v, "simResidual", {{"name", jsonText(r.name)}, {"port", jsonText(r.port)}});
}

Status decodeName(const json::value& v, std::string& name) { return jsonText(name)(v); }

bool isBits(long long v) { return v >= 0 && v <= 0xFFFFFFFFLL; }

Status validateJobs(const SimPrinter& p) {
  for (size_t i = 0; i < p.jobs.size(); ++i) {
    const SimJob& j = p.jobs[i];
    if (j.id <= 0 || !isBits(j.id)) {
      return fail(sprintf("打印机 %q 的 jobs[%d] 的 id %d 无效（应为 1 到 4294967295）", p.name, i, j.id));
    }
    if (!isBits(j.status)) return fail(sprintf("打印机 %q 的作业 %d 的 status 超出 32 位范围", p.name, j.id));
    for (size_t k = 0; k < i; ++k) {
      if (p.jobs[k].id == j.id) return fail(sprintf("打印机 %q 的作业 id %d 重复", p.name, j.id));
    }
  }
  return {};
}

Status validatePrinters(std::vector<SimPrinter>& printers) {
  for (size_t i = 0; i < printers.size(); ++i) {
    SimPrinter& p = printers[i];
    if (trimSpace(p.name).empty()) return fail(sprintf("printers[%d] 缺少 name", i));
    const auto mode = parseFailMode(p.fail);
    if (!mode) return fail(sprintf("打印机 %q 的 fail 值 %q 无效（应为 \"\"、open、start、write 或 end）", p.name, p.fail));
    p.failAt = *mode;
    if (!isBits(p.status) || !isBits(p.attributes)) {
      return fail(sprintf("打印机 %q 的 status/attributes 超出 32 位范围", p.name));
    }
    if (auto st = validateJobs(p); !st) return st;
    for (size_t j = 0; j < i; ++j) {
      if (equalFold(printers[j].name, p.name)) return fail(sprintf("打印机名 %q 重复", p.name));
    }
  }
  return {};
}

// Blank names are no trace of anything and are left out when listing; the
// others name registry keys, which are unique regardless of letter case.
Status validateResidual(const std::vector<SimResidual>& residual) {
  for (size_t i = 0; i < residual.size(); ++i) {
    if (trimSpace(residual[i].name).empty()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (equalFold(residual[j].name, residual[i].name)) {
        return fail(sprintf("残留打印机名 %q 重复", residual[i].name));
      }
    }
  }
  return {};
}

Result<SimContent> decodeSimContent(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  SimContent c;
  const std::function<Status(const json::value&, SimPrinter&)> printer = decodePrinter;
  const std::function<Status(const json::value&, SimResidual&)> residual = decodeResidual;
  const std::function<Status(const json::value&, std::string&)> name = decodeName;
  auto st = decodeRecord(*parsed, "simConfig",
                         {{"spoolerRunning", jsonBool(c.spoolerRunning)},
                          {"failStop", jsonBool(c.failStop)},
                          {"failStart", jsonBool(c.failStart)},
                          {"spoolDir", jsonText(c.spoolDir)},
                          {"spoolHeld", jsonList<std::string>(c.spoolHeld, nullptr, name)},
                          {"defaultPrinter", jsonText(c.defaultPrinter)},
                          {"printers", jsonList<SimPrinter>(c.printers, nullptr, printer)},
                          {"residual", jsonList<SimResidual>(c.residual, nullptr, residual)}});
  if (!st) return fail(st.error());
  if (auto v = validatePrinters(c.printers); !v) return fail(v.error());
  if (auto v = validateResidual(c.residual); !v) return fail(v.error());
  return c;
}

// ---- files ------------------------------------------------------------------

stdfs::path toPath(const std::string& utf8) { return stdfs::path(reinterpret_cast<const char8_t*>(utf8.c_str())); }

// Opens with a path that may hold any Unicode text (narrow fopen would read
// it in the ANSI code page on Windows).
std::FILE* openFile(const stdfs::path& p, const char* mode) {
#ifdef _WIN32
  std::wstring wmode;
  for (const char* m = mode; *m != '\0'; ++m) wmode += static_cast<wchar_t>(*m);
  return _wfopen(p.c_str(), wmode.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<std::string> readWholeFile(const stdfs::path& p) {
  FilePtr f(openFile(p, "rb"));
  if (!f) return fail(systemError(errno, "open sim.json"));
  std::string out;
  char buf[16384];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get()) != 0) return fail(systemError(errno, "read sim.json"));
  return out;
}

// Creates a file that must not exist yet. Sets *exists when it did.
std::FILE* createNewFile(const stdfs::path& p, bool* exists) {
  *exists = false;
#ifdef _WIN32
  // The msvcrt fopen knows no "x" mode; outputMu keeps this process's own
  // documents apart, which is all the simulation needs.
  std::error_code ec;
  if (stdfs::exists(p, ec)) {
    *exists = true;
    return nullptr;
  }
  return openFile(p, "wb");
#else
  std::FILE* f = openFile(p, "wbx");
  if (f == nullptr && errno == EEXIST) *exists = true;
  return f;
#endif
}

std::string pathText(const stdfs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The highest NNNNNN of the NNNNNN.prn files in a folder; 0 when none.
unsigned long long highestSequence(const stdfs::path& dir) {
  unsigned long long highest = 0;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = pathText(it->path().filename());
    if (!endsWith(name, ".prn")) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (const auto n = parseInt(stem); n && static_cast<unsigned long long>(*n) > highest) {
      highest = static_cast<unsigned long long>(*n);
    }
  }
  return highest;
}

enum class StampKind { Missing, Present, Unreadable };

struct FileStamp {
  StampKind kind = StampKind::Missing;
  stdfs::file_time_type mtime{};
  uintmax_t size = 0;
  std::string problem;  // why it is unreadable
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const stdfs::path& p) {
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  if (st.type() == stdfs::file_type::not_found) return {};
  FileStamp s;
  if (!ec) s.mtime = stdfs::last_write_time(p, ec);
  if (!ec) s.size = stdfs::file_size(p, ec);
  if (ec) {
    s.kind = StampKind::Unreadable;
    s.problem = ec.message();
    return s;
  }
  s.kind = StampKind::Present;
  return s;
}

// SimPrinter* or const SimPrinter*, after the content's constness.
template <class Content>
auto findPrinter(Content& c, const std::string& name) -> decltype(&c.printers.front()) {
  for (auto& p : c.printers) {
    if (p.name == name) return &p;
  }
  for (auto& p : c.printers) {
    if (equalFold(p.name, name)) return &p;
  }
  return nullptr;
}

SpoolJob toSpoolJob(const SimJob& j) {
  return {static_cast<uint32_t>(j.id), j.document, j.datatype, static_cast<uint32_t>(j.status)};
}

struct JournalLine {
  std::string printer;
  std::string document;
  std::string datatype;
  unsigned long long bytes = 0;
  std::string file;
  bool complete = false;

  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("printer", printer);
    w.field("document", document);
    w.field("datatype", datatype);
    w.field("bytes", bytes);
    w.field("file", file);
    w.field("complete", complete);
    w.endObject();
  }
};

struct ResidualLine {
  std::vector<std::string> removed;

  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("removed", removed);
    w.endObject();
  }
};

struct DeletedLine {
  std::string printer;
  std::string port;
  bool deletedPrinter = false;
  bool deletedResidue = false;

  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("printer", printer);
    w.field("port", port);
    w.field("deletedPrinter", deletedPrinter);
    w.field("deletedResidue", deletedResidue);
    w.endObject();
  }
};

// The residual entries that are no printer's own trace, in file order.
std::vector<const SimResidual*> listedResidual(const SimContent& c) {
  std::vector<const SimResidual*> out;
  for (const auto& r : c.residual) {
    if (trimSpace(r.name).empty() || findPrinter(c, r.name) != nullptr) continue;
    out.push_back(&r);
  }
  return out;
}

// The entries of a spool folder that are not folders, by name.
struct SpoolEntry {
  std::string name;
  stdfs::path path;
};

Result<std::vector<SpoolEntry>> spoolEntries(const std::string& dir) {
  const stdfs::path folder = toPath(dir);
  std::error_code ec;
  std::vector<SpoolEntry> out;
  if (stdfs::status(folder, ec).type() == stdfs::file_type::not_found) return out;
  stdfs::directory_iterator it(folder, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    out.push_back({pathText(it->path().filename()), it->path()});
  }
  if (ec) return fail(sprintf("读取队列目录 %s 失败：%v", dir, ec.message()));
  std::sort(out.begin(), out.end(), [](const SpoolEntry& a, const SpoolEntry& b) { return a.name < b.name; });
  return out;
}

bool isHeld(const std::vector<std::string>& held, const std::string& name) {
  return std::any_of(held.begin(), held.end(), [&](const std::string& h) { return equalFold(h, name); });
}

struct ResumedLine {
  std::string printer;
  uint32_t job = 0;
  std::string document;
  uint32_t status = 0;  // before the resume

  void toJson(JsonWriter& w) const {
    w.beginObject();
    w.field("printer", printer);
    w.field("job", job);
    w.field("document", document);
    w.field("status", status);
    w.endObject();
  }
};

}  // namespace

// ---- shared state -----------------------------------------------------------

struct SimPrintSystem::Impl {
  Impl(std::string dir, WarningFn w)
      : programDir(toPath(dir)), outputDir(programDir / "sim-output"), warn(std::move(w)) {}

  const stdfs::path programDir;
  const stdfs::path outputDir;
  const WarningFn warn;

  std::mutex mu;
  std::optional<FileStamp> stamp;  // of the sim.json last looked at
  SimContent content;
  std::optional<std::string> defaultOverride;

  std::mutex outputMu;
  std::atomic<uint32_t> nextJobId{1};

  void report(const std::string& text) const {
    if (warn && !text.empty()) warn(text);
  }

  // Runs f(content, defaultPrinter) under mu after bringing the content up
  // to date with the file.
  template <class F>
  auto withContent(F&& f) {
    std::string warning;
    auto result = [&] {
      std::lock_guard lock(mu);
      warning = refreshLocked();
      return f(content, defaultOverride ? *defaultOverride : content.defaultPrinter);
    }();
    report(warning);
    return result;
  }

  // Returns the warning to report, if any.
  std::string refreshLocked() {
    const stdfs::path file = programDir / "sim.json";
    FileStamp now = stampOf(file);
    if (stamp && *stamp == now) return {};
    stamp = now;
    if (now.kind == StampKind::Missing) {
      replaceContent(SimContent{});
      return {};
    }
    if (now.kind == StampKind::Unreadable) return badFile(now.problem);
    auto text = readWholeFile(file);
    if (!text) return badFile(text.error().message());
    auto decoded = decodeSimContent(*text);
    if (!decoded) return badFile(decoded.error().message());
    replaceContent(std::move(*decoded));
    return {};
  }

  void replaceContent(SimContent c) {
    content = std::move(c);
    defaultOverride.reset();
  }

  static std::string badFile(const std::string& why) { return sprintf("sim.json 解析失败（%v），沿用上次内容", why); }

  struct NewDocument {
    FilePtr file;
    std::string relativePath;  // from the program folder, '/' separated
  };

  Result<NewDocument> createDocument(const std::string& printer) {
    const std::string folder = SimPrintSystem::safeFolderName(printer);
    const stdfs::path dir = outputDir / toPath(folder);
    std::lock_guard lock(outputMu);
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fail(errorf("无法创建文件夹 %s：%v", pathText(dir), ec.message()));
    unsigned long long seq = highestSequence(dir) + 1;
    for (int attempt = 0; attempt < 1000; ++attempt, ++seq) {
      const std::string name = sprintf("%06d.prn", seq);
      bool exists = false;
      FilePtr f(createNewFile(dir / name, &exists));
      if (f) return NewDocument{std::move(f), "sim-output/" + folder + "/" + name};
      if (!exists) return fail(systemError(errno, "create " + pathText(dir / name)));
    }
    return fail(sprintf("无法在 %s 中找到空闲的文件序号", pathText(dir)));
  }

  // Appends one compact JSON line to sim-output/<fileName>.
  template <JsonRecord Line>
  Status appendLine(const char* fileName, const Line& line) {
    const std::string text = toJsonBody(line);
    std::lock_guard lock(outputMu);
    std::error_code ec;
    stdfs::create_directories(outputDir, ec);
    const stdfs::path file = outputDir / fileName;
    FilePtr f(openFile(file, "ab"));
    if (!f) return fail(systemError(errno, "open " + pathText(file)));
    // Unbuffered: the line goes out in one write.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
      return fail(systemError(errno, "write " + pathText(file)));
    }
    return {};
  }

  void appendLineOrWarn(const char* fileName, const JsonRecord auto& line) {
    if (auto st = appendLine(fileName, line); !st) {
      report(sprintf("sim-output/%s 写入失败（%v）", fileName, st.error()));
    }
  }
};

namespace {

// ---- handle -----------------------------------------------------------------

class SimPrinterHandle final : public PrinterHandle {
 public:
  SimPrinterHandle(std::shared_ptr<SimPrintSystem::Impl> sys, std::string printer, FailAt failAt)
      : sys_(std::move(sys)), printer_(std::move(printer)), failAt_(failAt) {}

  ~SimPrinterHandle() override {
    if (doc_) (void)finish(false);
  }

  SimPrinterHandle(const SimPrinterHandle&) = delete;
  SimPrinterHandle& operator=(const SimPrinterHandle&) = delete;

  Result<uint32_t> startRawDocument(const std::string& documentName) override {
    if (doc_) return fail("模拟打印机：上一个文档尚未结束");
    if (failAt_ == FailAt::Start) return fail(injectedFault("start"));
    auto created = sys_->createDocument(printer_);
    if (!created) return fail(created.error());
    doc_ = Document{std::move(created->file), documentName, std::move(created->relativePath), 0};
    return sys_->nextJobId.fetch_add(1);
  }

  Result<size_t> write(std::span<const char> chunk) override {
    if (!doc_) return fail("模拟打印机：没有已开始的文档");
    if (failAt_ == FailAt::Write) {
      doc_->lostData = true;
      return fail(injectedFault("write"));
    }
    const size_t n = std::fwrite(chunk.data(), 1, chunk.size(), doc_->file.get());
    doc_->bytes += n;
    if (n != chunk.size() || std::fflush(doc_->file.get()) != 0) {
      doc_->lostData = true;
      return fail(systemError(errno, "write " + doc_->relativePath));
    }
    return n;
  }

  Status endDocument() override {
    if (!doc_) return fail("模拟打印机：没有已开始的文档");
    const std::string file = doc_->relativePath;
    Status result;
    if (failAt_ == FailAt::End) result = fail(injectedFault("end"));
    if (const int err = finish(result.has_value()); err != 0 && result) result = fail(systemError(err, "close " + file));
    return result;
  }

 private:
  struct Document {
    FilePtr file;
    std::string name;
    std::string relativePath;
    unsigned long long bytes = 0;
    bool lostData = false;  // a write failed
  };

  // Closes the document file and journals it; answers the errno of a
  // failed close, else 0.
  int finish(bool complete) {
    Document doc = std::move(*doc_);
    doc_.reset();
    const int closeError = std::fclose(doc.file.release()) == 0 ? 0 : (errno != 0 ? errno : EIO);
    JournalLine line{printer_, doc.name, "RAW", doc.bytes, doc.relativePath, complete && closeError == 0 && !doc.lostData};
    sys_->appendLineOrWarn("journal.jsonl", line);
    return closeError;
  }

  std::shared_ptr<SimPrintSystem::Impl> sys_;
  const std::string printer_;
  const FailAt failAt_;
  std::optional<Document> doc_;
};

}  // namespace

// ---- SimPrintSystem ---------------------------------------------------------

SimPrintSystem::SimPrintSystem(std::string programDir, WarningFn warn)
    : impl_(std::make_shared<Impl>(std::move(programDir), std::move(warn))) {
  impl_->withContent([](const SimContent&, const std::string&) { return 0; });
}

SimPrintSystem::~SimPrintSystem() = default;

Result<std::vector<std::string>> SimPrintSystem::enumPrinters() {
  return impl_->withContent([](const SimContent& c, const std::string&) -> Result<std::vector<std::string>> {
    if (!c.spoolerRunning) return fail(spoolerStopped());
    std::vector<std::string> names;
    for (const auto& p : c.printers) names.push_back(p.name);
    return names;
  });
}

Result<std::vector<LocalPrinterDetail>> SimPrintSystem::enumPrintersDetail() {
  return impl_->withContent([](const SimContent& c, const std::string&) -> Result<std::vector<LocalPrinterDetail>> {
    if (!c.spoolerRunning) return fail(spoolerStopped());
    std::vector<LocalPrinterDetail> out;
    for (const auto& p : c.printers) out.push_back({p.name, p.driver});
    return out;
  });
}

std::string SimPrintSystem::printerPort(const std::string& printer) {
  return impl_->withContent([&](const SimContent& c, const std::string&) -> std::string {
    const SimPrinter* p = c.spoolerRunning ? findPrinter(c, printer) : nullptr;
    return p != nullptr ? p->port : std::string();
  });
}

Result<std::string> SimPrintSystem::defaultPrinter() {
  return impl_->withContent([](const SimContent& c, const std::string& def) -> Result<std::string> {
    if (!c.spoolerRunning) return fail(spoolerStopped());
    if (def.empty()) return fail(noDefaultPrinter());
    return def;
  });
}

Status SimPrintSystem::setDefaultPrinter(const std::string& printer) {
  std::string warning;
  Status result = [&]() -> Status {
    std::lock_guard lock(impl_->mu);
    warning = impl_->refreshLocked();
    if (!impl_->content.spoolerRunning) return fail(spoolerStopped());
    const SimPrinter* p = findPrinter(impl_->content, printer);
    if (p == nullptr) return fail(invalidPrinterName());
    impl_->defaultOverride = p->name;
    return {};
  }();
  impl_->report(warning);
  return result;
}

Result<std::unique_ptr<PrinterHandle>> SimPrintSystem::openPrinter(const std::string& printer) {
  auto found = impl_->withContent([&](const SimContent& c, const std::string&) -> Result<SimPrinter> {
    if (!c.spoolerRunning) return fail(spoolerStopped());
    const SimPrinter* p = findPrinter(c, printer);
    if (p == nullptr) return fail(invalidPrinterName());
    return *p;
  });
  if (!found) return fail(found.error());
  if (found->failAt == FailAt::Open) return fail(injectedFault("open"));
  return std::make_unique<SimPrinterHandle>(impl_, found->name, found->failAt);
}

namespace {

// The printer a job operation acts on, failing as opening it would.
template <class Content>
auto jobPrinter(Content& c, const std::string& printer) -> Result<decltype(findPrinter(c, printer))> {
  if (!c.spoolerRunning) return fail(spoolerStopped());
  auto* p = findPrinter(c, printer);
  if (p == nullptr) return fail(invalidPrinterName());
  if (p->failAt == FailAt::Open) return fail(injectedFault("open"));
  return p;
}

}  // namespace

Result<std::vector<SpoolJob>> SimPrintSystem::enumSpoolJobs(const std::string& printer) {
  return impl_->withContent([&](const SimContent& c, const std::string&) -> Result<std::vector<SpoolJob>> {
    auto p = jobPrinter(c, printer);
    if (!p) return fail(p.error());
    std::vector<SpoolJob> jobs;
    for (const SimJob& j : (*p)->jobs) jobs.push_back(toSpoolJob(j));
    return jobs;
  });
}

Status SimPrintSystem::resumeSpoolJob(const std::string& printer, uint32_t jobId) {
  // The line is written after mu is let go (mu and outputMu are never held together).
  auto resumed = impl_->withContent([&](SimContent& c, const std::string&) -> Result<ResumedLine> {
    auto p = jobPrinter(c, printer);
    if (!p) return fail(p.error());
    for (SimJob& j : (*p)->jobs) {
      if (j.id != static_cast<long long>(jobId)) continue;
      ResumedLine line{(*p)->name, jobId, j.document, static_cast<uint32_t>(j.status)};
      j.status &= ~kResumeClears;
      return line;
    }
    return fail(invalidParameter());
  });
  if (!resumed) return fail(resumed.error());
  impl_->appendLineOrWarn("resumed.jsonl", *resumed);
  return {};
}

Result<PrinterStatusRecord> SimPrintSystem::printerStatus(const std::string& printer) {
  return impl_->withContent([&](const SimContent& c, const std::string&) -> Result<PrinterStatusRecord> {
    if (!c.spoolerRunning) return fail(spoolerStopped());
    const SimPrinter* p = findPrinter(c, printer);
    if (p == nullptr) return fail(invalidPrinterName());
    PrinterStatusRecord r;
    r.status = static_cast<uint32_t>(p->status);
    r.attributes = static_cast<uint32_t>(p->attributes);
    r.jobs = static_cast<uint32_t>(p->jobs.size());
    return r;
  });
}

bool SimPrintSystem::spoolerRunning() {
  return impl_->withContent([](const SimContent& c, const std::string&) { return c.spoolerRunning; });
}

Status SimPrintSystem::startSpooler() {
  return impl_->withContent([](SimContent& c, const std::string&) -> Status {
    if (c.failStart) return fail(serviceFault("failStart"));
    c.spoolerRunning = true;
    return {};
  });
}

Status SimPrintSystem::stopSpooler() {
  return impl_->withContent([](SimContent& c, const std::string&) -> Status {
    if (c.failStop) return fail(serviceFault("failStop"));
    c.spoolerRunning = false;
    return {};
  });
}

std::string SimPrintSystem::spoolDirectory() {
  const stdfs::path configured = impl_->withContent(
      [](const SimContent& c, const std::string&) { return toPath(c.spoolDir.empty() ? "sim-spool" : c.spoolDir); });
  return pathText((impl_->programDir / configured).lexically_normal());
}

SpoolClearResult SimPrintSystem::clearSpoolFiles(const std::string& dir) {
  struct Holds {
    bool running;
    std::vector<std::string> held;
  };
  const Holds holds = impl_->withContent(
      [](const SimContent& c, const std::string&) { return Holds{c.spoolerRunning, c.spoolHeld}; });
  SpoolClearResult out;
  auto entries = spoolEntries(dir);
  if (!entries) {
    out.error = entries.error();
    return out;
  }
  std::vector<std::string> failures;
  for (const SpoolEntry& e : *entries) {
    if (holds.running || isHeld(holds.held, e.name)) {
      failures.push_back(e.name + "：" + fileInUse().message());
      continue;
    }
    std::error_code ec;
    if (stdfs::remove(e.path, ec)) {
      ++out.deleted;
    } else if (ec) {
      failures.push_back(e.name + "：" + ec.message());
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i == 0 ? "" : "；") + failures[i];
    out.error = Error(sprintf("有 %d 个队列文件未能删除：%s", failures.size(), joined));
  }
  return out;
}

Result<std::vector<ResidualPrinter>> SimPrintSystem::residualPrinters() {
  return impl_->withContent([](const SimContent& c, const std::string&) -> Result<std::vector<ResidualPrinter>> {
    if (!c.spoolerRunning) return fail(errorf("检测残留打印机失败: %w", spoolerStopped()));
    std::vector<ResidualPrinter> out;
    for (const SimResidual* r : listedResidual(c)) out.push_back({r->name, r->port});
    return out;
  });
}

Result<std::vector<std::string>> SimPrintSystem::cleanupResidual() {
  auto removed = impl_->withContent([](SimContent& c, const std::string&) -> Result<std::vector<std::string>> {
    if (!c.spoolerRunning) return fail(errorf("检测残留打印机失败: %w", spoolerStopped()));
    std::vector<std::string> names;
    for (const SimResidual* r : listedResidual(c)) names.push_back(r->name);
    std::erase_if(c.residual, [&](const SimResidual& r) {
      return std::find(names.begin(), names.end(), r.name) != names.end();
    });
    return names;
  });
  if (removed && !removed->empty()) impl_->appendLineOrWarn("residual.jsonl", ResidualLine{*removed});
  return removed;
}

Status SimPrintSystem::deletePrinterWithResidue(const std::string& printer) {
  auto deleted = impl_->withContent([&](SimContent& c, const std::string& def) -> Result<DeletedLine> {
    if (!c.spoolerRunning) return fail(errorf("删除打印机失败: %w（输出：%s）", spoolerStopped(), ""));
    DeletedLine line;
    if (const SimPrinter* p = findPrinter(c, printer)) {
      line = {p->name, p->port, true, false};
      if (equalFold(def, p->name)) impl_->defaultOverride = std::string();
      c.printers.erase(c.printers.begin() + (p - c.printers.data()));
    }
    const auto residue = std::find_if(c.residual.begin(), c.residual.end(),
                                      [&](const SimResidual& r) { return equalFold(r.name, printer); });
    if (residue != c.residual.end()) {
      if (!line.deletedPrinter) line = {residue->name, residue->port, false, false};
      line.deletedResidue = true;
      c.residual.erase(residue);
    }
    if (!line.deletedPrinter && !line.deletedResidue) {
      return fail(errorf("删除打印机失败: %w（输出：%s）", invalidPrinterName(), ""));
    }
    return line;
  });
  if (!deleted) return fail(deleted.error());
  impl_->appendLineOrWarn("deleted.jsonl", *deleted);
  return {};
}

std::string SimPrintSystem::tcpIpPortAddress(const std::string&) { return {}; }

bool SimPrintSystem::isVirtualDevice(const std::string&) { return false; }

Status SimPrintSystem::openPrinterSettings(Host& host) { return host.shellOpen(pathText(impl_->programDir)); }

std::string SimPrintSystem::safeFolderName(const std::string& printer) {
  static constexpr std::string_view kForbidden = "/\\:*?\"<>|";
  std::string out;
  out.reserve(printer.size());
  for (const char ch : printer) {
    const auto c = static_cast<unsigned char>(ch);
    const bool bad = c < 0x20 || c == 0x7F || kForbidden.find(ch) != std::string_view::npos;
    out += bad ? '_' : ch;
  }
  // Windows drops trailing dots and blanks, and "." and ".." name other
  // folders: none of them may end the name.
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
  if (out.empty()) return "_";
  // Device names are reserved on Windows with any extension.
  const std::string stem = asciiUpper(out.substr(0, out.find('.')));
  const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                      (stem.size() == 4 && (startsWith(stem, "COM") || startsWith(stem, "LPT")) && stem[3] >= '1' &&
                       stem[3] <= '9');
  if (device) out.insert(out.begin(), '_');
  return out;
}

}  // namespace velora
