// The desktop web handler: status by content, the charset of pages, images as files, and no
// configuration documents.

#include "configurator/web_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_folder.h"

namespace {

// Links the source web folder, writes a configuration file, and writes a password to cnf.ini that
// Get sends back with basic authentication, so each request passes the password check.
class WebHandler : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    std::filesystem::create_symlink(std::string(ORV_SOURCE_DIR) + "/web", file("web"));
    dravelin::test::write_bytes(file("iec101.cfg"), ";kol,0\n");
    dravelin::test::write_bytes(file("cnf.ini"), "[pwd]\npwd=secret\n");
  }

  orv::HttpResponse Get(const std::string& document) {
    orv::HttpRequest request;
    request.command = "GET";
    request.document = document;
    request.has_basic_auth = true;
    request.auth_password = "secret";
    orv::HttpResponse response;
    dravelin::web_request(request, response);
    return response;
  }
};

TEST_F(WebHandler, StatusTypeAndBody) {
  const orv::HttpResponse page = Get("/titek.php");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=windows-1251");
  EXPECT_EQ(page.cache_control, "no-cache");
  EXPECT_NE(page.text.find("<!DOCTYPE html>"), std::string::npos);

  const orv::HttpResponse css = Get("/css/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css");

  // Nothing there: 404 with what the page builder gave.
  const orv::HttpResponse none = Get("/nothing.html");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.text.empty());
  // A path that climbs out of the web folder finds nothing.
  EXPECT_EQ(Get("/../cnf.ini").status, 404);
}

TEST_F(WebHandler, ImagesAreSentAsFiles) {
  // Only the first picture found is checked: the test returns after it and skips when there is
  // none.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(file("web/"))) {
    const std::string p = entry.path().string();
    if (p.size() < 4 || p.substr(p.size() - 4) != ".png") continue;
    // Removing the folder prefix turns the file path into a document path starting with "/".
    const orv::HttpResponse img = Get(p.substr(file("web").size()));
    EXPECT_EQ(img.status, 200) << p;
    EXPECT_EQ(img.content_type, "image/png");
    // A picture comes with an empty body and a file path, so it is sent from disk.
    EXPECT_TRUE(img.text.empty());
    EXPECT_FALSE(img.file_path.empty());
    return;
  }
  GTEST_SKIP() << "no picture in the web folder";
}

TEST_F(WebHandler, ConfigurationDocumentsAreNeverHandedOut) {
  // "%2E" is the URL-encoded ".", so an encoded name is refused as well.
  for (const char* doc : {"/iec101.cfg", "/iec101kp.cfg", "/cnf.ini", "/test.cfg", "/cnf%2Eini"}) {
    const orv::HttpResponse r = Get(doc);
    EXPECT_EQ(r.status, 404) << doc;
    EXPECT_TRUE(r.text.empty()) << doc;
    EXPECT_TRUE(r.file_path.empty()) << doc;
  }
}

}  // namespace
