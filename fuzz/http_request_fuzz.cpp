// Arbitrary requests to the HTTP handler, called directly. The input is split at the first five
// line feeds into: method ("G..." GET, "P..." POST, anything else as it stands), document,
// query string, Basic password ("-" for none), content type; the rest is the body.
//
// Findings: a crash; a file sent from outside the web folder other than the three
// configuration files; a file of the program folder other than those three written; the text
// of a file outside the web folder in an answer; an answer with an unexpected status. Wrong
// passwords are answered without waiting here: the brake's delay is the server's to apply.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/file_system.h"
#include "platform/http_server.h"
#include "service/Http_Request.h"
#include "service/Opros_Threads.h"

namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-WEB-FOLDER";

void remove_program_dir();

// A program folder of our own, on tmpfs when there is one (uploads fsync).
const std::string& program_dir() {
  static const std::string& dir = *new std::string([] {
    std::string tmpl = orv::directory_exists("/dev/shm") ? "/dev/shm/orv-http-fuzz-XXXXXX"
                                                         : "/tmp/orv-http-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit(remove_program_dir);
    return tmpl + "/";
  }());
  return dir;
}

void remove_program_dir() {
  std::error_code ec;
  std::filesystem::remove_all(program_dir(), ec);
}

// The web folder, the three configuration files, a secret beside them, one station with a few
// signals on one line.
void set_up() {
  const std::string& dir = program_dir();
  Program_Path = dir + "Orvastel";
  std::filesystem::create_directories(dir + "web/css");
  std::filesystem::create_directories(dir + "web/images");
  orv::write_file_atomic(dir + "web/css/style.css", "body { color: black; }\n");
  orv::write_file_atomic(dir + "web/index-7.html", "<html>about</html>\n");
  orv::write_file_atomic(dir + "web/help.html", "<html>help</html>\n");
  orv::write_file_atomic(dir + "web/images/logo.png", "\x89PNG");
  orv::write_file_atomic(dir + "secret.css", kSecret);
  orv::write_file_atomic(dir + "secret.png", kSecret);
  for (const char* name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini"}) {
    orv::write_file_atomic(dir + name, "KP,1\n", 0600);
  }
  ::symlink((dir + "secret.css").c_str(), (dir + "web/css/link.css").c_str());
  pwd = "pw";

  TypeIdentList = std::make_unique<TTypeIdentList>();
  TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  ArmSignals = std::make_unique<TArmSignals>();
  Station_Table[1].NameKP = "KP <1>";
  Station_Table[1].Connected = true;
  Station_Count = 1;
  auto line = std::make_unique<TOpros_device>();
  for (int n = 1; n <= 3; ++n) {
    for (const SignalType st : {stTS, stTIT}) {
      PArmRec rec = ArmSignals->AddRec(1001, st, "S" + std::to_string(n), 0);
      rec->SetParam(1, "", 1, n + (st == stTIT ? 100 : 0), 0, 0, nullptr, 1);
      TTagSignal tag;
      tag.SetParam(1, 1, n + (st == stTIT ? 100 : 0), "S" + std::to_string(n),
                   TagCategoryList1->GetPtc(st == stTS ? tcn_TS : tcn_TIT),
                   ArmSignals->Count() - 1);
      line->TagSignalList2.AddTag(&tag);
    }
  }
  Opros_Threads[1] = std::move(line);
  Thread_Count = 1;
}

std::string_view take_line(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view head = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return head;
}

bool inside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(path, ec).string();
  const std::string root = std::filesystem::weakly_canonical(folder, ec).string();
  return !ec && real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
         real[root.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (set_up(), true);
  (void)ready;
  const std::string& dir = program_dir();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  orv::HttpRequest request;
  const std::string_view method = take_line(in);
  request.command = method.starts_with("G")   ? "GET"
                    : method.starts_with("P") ? "POST"
                                              : std::string(method);
  request.document = take_line(in);
  request.query = take_line(in);
  const std::string_view password = take_line(in);
  request.has_basic_auth = password != "-";
  if (request.has_basic_auth) request.auth_password = password;
  request.content_type = take_line(in);
  request.body = in;

  orv::HttpResponse response;
  HTTP_Command_Get(request, response);

  static const std::set<int> statuses = {200, 400, 401, 404, 500};
  if (statuses.count(response.status) == 0) std::abort();
  if (!response.realm.empty() && response.realm != orv::kUploadRealm) std::abort();
  // A refused upload may quote the uploader's own field back; the secret must never come from
  // the file.
  const bool secret_sent =
      std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) !=
      std::string_view::npos;
  if (!secret_sent && response.text.find(kSecret) != std::string::npos) std::abort();
  if (!response.file_path.empty()) {
    const std::string name = orv::extract_file_name(response.file_path);
    const bool config = response.file_path == dir + name &&
                        (name == "iec101.cfg" || name == "iec101kp.cfg" || name == "cnf.ini");
    if (!config) {
      if (!inside(response.file_path, dir + "web")) std::abort();
      std::string bytes;
      if (orv::read_file(response.file_path, bytes) && bytes.find(kSecret) != std::string::npos) {
        std::abort();
      }
    }
  }
  // Only the three files (and the log of refused passwords, with its previous generation) may
  // have been written, nothing left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    static const std::set<std::string> known = {
        "web",        "iec101.cfg", "iec101kp.cfg",   "cnf.ini",
        "secret.css", "secret.png", "log_iec104.txt", "log_iec104.txt.1"};
    if (known.count(name) == 0) std::abort();
  }
  Reconfigure_Requested = false;
  Save_Obmen_v_File = false;
  return 0;
}
