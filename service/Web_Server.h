#pragma once
// The web interface's documents: pages with the current measured values, indications and the
// station table, static files of the "web" folder beside the program, and the names of the
// configuration files handed out for download. Texts are Windows-1251 bytes.
//
// Runs on the HTTP server's connection threads, several at a time. Each polling thread's tag
// list is read under its Lock() (one take per list per page); the station's Connected flag
// under Station_Table_Lock; the configuration fields are fixed before the server starts.

#include <string>
#include <string_view>

// A page under construction: its lines, each followed by LineEnd.
struct TWebLines {
  std::string Text;
  std::string LineEnd = "\n";

  void Add(std::string_view line) {
    Text.append(line);
    Text.append(LineEnd);
  }
};

// Content, type and cache control of a document (a path starting with "/", already
// percent-decoded); Params is the query string as received. Content is the page text, the
// text of a static text file, or a file name (images and configuration files); empty when
// nothing matches. "/savef.php" and "/nosavef.php" switch Save_Obmen_v_File. Command is not
// used.
void Web_Dispatch(std::string& Content, const std::string& Command, const std::string& Document,
                  const std::string& Params, std::string& ContentType, std::string& CacheControl);

// The common head (title and current menu entry by Document) and footer of the pages. While
// the station files are refused (orv::start_refusal), the head says so, where and why.
void Web_Page_Head(const std::string& Document, TWebLines& Lines);
void Web_Page_Footer(const std::string& Document, TWebLines& Lines);

// Kind "ti" (measured values) or "ts" (indications); Params is the query string as received.
void Web_Values_Table(const std::string& Kind, const std::string& Params, TWebLines& Lines);
// The station table; both arguments are ignored.
void Web_Config_Table(const std::string& Kind, const std::string& Params, TWebLines& Lines);

namespace orv {

// Rows listed on a values page without a query string.
constexpr int kWebRowLimit = 419;

// & < > " ' as entities; every other byte unchanged.
std::string html_escape(std::string_view text);

// "/iec101.cfg", "/iec101kp.cfg", "/cnf.ini" or the probe "/test.cfg".
bool is_config_document(std::string_view document);

// "/savef.php" or "/nosavef.php": the documents that switch the exchange traces.
bool is_switch_document(std::string_view document);

// The path of a document's file inside web_dir (the "web" folder, without a final "/").
// False for a document that does not start with "/", holds a NUL, a backslash, "..", an empty
// path segment, or that resolves (links followed) outside the folder.
bool web_file_path(const std::string& web_dir, std::string_view document, std::string& path);

}  // namespace orv
