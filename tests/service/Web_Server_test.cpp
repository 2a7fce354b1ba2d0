// The web pages: golden pages of a two-station plant, the station filter, the row limit, the
// static files of the web folder and the refusal of documents that leave it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/convert.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "service/Start_Refusal.h"
#include "service/Web_Server.h"
#include "service/web_fixture.h"

namespace {

using orv::web_test::ProgramDir;
using orv::web_test::StationDef;
using orv::web_test::WebPlant;

// Checks Web_Dispatch against a two-station plant built by the web fixture. Whole pages are
// compared byte for byte with Windows-1251 golden texts, and further tests cover the query's
// station filter, the cap on table rows, files served from the web folder and documents that point
// outside it. Every request goes through dispatch, which collects content, MIME type and cache
// header into an Answer. Each fixture resets the shared web tables in both SetUp and TearDown,
// because the pages read global station and signal tables that outlive a single test. kWebSource
// is the web folder of the source tree, handed to ProgramDir as the source of the static files.
const std::string kWebSource = std::string(ORV_TEST_DATA_DIR) + "/../../web";

// Expected pages, Windows-1251 bytes.
const char kGoldenTitek[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "  <title>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xF2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF. "
    "Web-\xE8\xED\xF2\xE5\xF0\xF4\xE5\xE9\xF1 \xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0.</title>\n"
    "  <meta charset=\"Windows-1251\">\n"
    "  <link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">\n"
    "  <!--[if lt IE 7]>\n"
    "  \t<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">\n"
    "  <![endif]-->\n"
    "  <!--[if lt IE 9]>\n"
    "  \t<script type=\"text/javascript\" src=\"js/html5.js\"></script>\n"
    "  <![endif]-->\n"
    "</head>\n"
    "\n"
    "<body id=\"page2\">\n"
    "  <!-- header -->\n"
    "  <header>\n"
    "    <div class=\"container_12\">\n"
    "    \t<!-- .logo -->\n"
    "    \t<div class=\"logo\">\n"
    "      \t<h1><a href=\"titek.php\">Quorvel</a></h1>\n"
    "        <span>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xE4\xE0\xED\xED\xFB\xE5 \xE8 "
    "\xEA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</span>\n"
    "      </div>\n"
    "    \t<!-- /.logo -->\n"
    "      <a href=\"#\" class=\"rss\"> </a>\n"
    "      <nav>\n"
    "        <ul>\n"
    "        \t<li><a href=\"titek.php\" "
    "class=\"current\">\xD2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "        \t<li><a href=\"tstek.php\">\xD2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "        \t<li><a "
    "href=\"config.php\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</a></li>\n"
    "          <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "          <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "        </ul>\n"
    "      </nav>\n"
    "    </div>\n"
    "  </header>\n"
    "  <section id=\"main-banner\">\n"
    "  \t<div class=\"container_12\">\n"
    "  \t    \t<!-- .banner -->\n"
    "  <section id=\"content\">\n"
    "<FORM ACTION=titek.php METHOD=GET>\n"
    "<h7>\xC2\xFB\xE1\xE5\xF0\xE8\xF2\xE5 \xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xEE</h7>\n"
    "<SELECT NAME=p_ti>\n"
    "<OPTION selected value=\"all\">\xC2\xF1\xE5\n"
    "<OPTION value=\"\xCA\xCF \xD1\xE5\xE2\xE5\xF0\">\xCA\xCF \xD1\xE5\xE2\xE5\xF0\n"
    "<OPTION value=\"\xDE\xE3 &amp; &quot;\xC1&quot;\">\xDE\xE3 &amp; &quot;\xC1&quot;\n"
    "</SELECT>\n"
    "<INPUT TYPE=submit VALUE=\"\xCE\xF2\xEE\xE1\xF0\xE0\xE7\xE8\xF2\xFC "
    "\xE4\xE0\xED\xED\xFB\xE5!\">\n"
    "</FORM>\n"
    "    </div>\n"
    "  </section>\n"
    "\t<section class=\"row-2\">\n"
    "    \t<div class=\"container_12\">\n"
    "<table>\n"
    "<th>\xB9</th><th>\xC8\xEC\xFF \xCA\xCF</th><th>\xC8\xEC\xFF "
    "\xD2\xC8</th><th>ASDU</th><th>\xC0\xE4\xF0. IOA</th><th>\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5 "
    "\xF4\xE8\xE7\xE8\xF7\xE5\xF1\xEA\xEE\xE5</th><th>\xC1\xE0\xE9\xF2 "
    "\xEA\xE0\xF7\xE5\xF1\xF2\xE2\xE0</th><th>\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5 "
    "\xE8\xED\xE6\xE5\xED\xE5\xF0\xED\xEE\xE5</th><th>\xCC\xE5\xF2\xEA\xE0 "
    "\xE2\xF0\xE5\xEC\xE5\xED\xE8 \xCC\xDD\xCA</th>\n"
    "<tr class=\"even\" ><td>1</td><td>\xCA\xCF \xD1\xE5\xE2\xE5\xF0</td><td>\xD2\xEE\xEA "
    "\xF4\xE0\xE7\xFB "
    "\xC0</td><td>1</td><td>101</td><td>250.5</td><td>0</td><td>25.05</td><td>15.03.2024 "
    "12:20:30.456</td></tr>\n"
    "<tr class=\"odd\" ><td>2</td><td>\xCA\xCF "
    "\xD1\xE5\xE2\xE5\xF0</td><td>\xCD\xE0\xEF\xF0\xFF\xE6\xE5\xED\xE8\xE5</td><td>1</td><td>102</"
    "td><td>0</td><td>\xCD\xE5 "
    "\xE8\xED\xE8\xF6\xE8\xE0\xEB\xE8\xE7\xE8\xF0.</td><td>0</td><td></td></tr>\n"
    "<tr class=\"even\" ><td>3</td><td>\xDE\xE3 &amp; "
    "&quot;\xC1&quot;</td><td>P&lt;1&gt;</td><td>2</td><td>101</td><td>1.5</td><td>128</"
    "td><td>\xCD\xE5\xF2 \xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF</td><td>15.03.2024 "
    "10:20:30.456</td></tr>\n"
    "</table>\n"
    "</div>\n"
    "    </section>\n"
    "  </section>\n"
    "  <!-- footer -->\n"
    "  <footer>\n"
    "    <div class=\"container_12\">\n"
    "      <div class=\"indent\">\n"
    "      \t<nav>\n"
    "      \t  <ul>\n"
    "      \t  \t<li><a href=\"titek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "      \t  \t<li><a href=\"tstek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "            <li><a href=\"config.php\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF "
    "\xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0</a></li>\n"
    "            <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "            <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "          </ul>\n"
    "      \t</nav>\n"
    "          <div>\n"
    "          <div class=\"vlinks\">Quorvel</div>\n"
    "        <div class=\"v\"><a href=\"#\">Quorvel</a></div></div>\n"
    "      </div>\n"
    "    </div>\n"
    "  </footer>\n"
    "</body>\n"
    "</html>\n";

// Same frame as kGoldenTitek, but the indications entry is marked current and the form posts to
// tstek.php. The table has one row per TS signal of the two stations, and its column set differs
// from the values page. The first station's single indication, stored as 0x01, shows the value 1.
// The disconnected second station shows a fixed text where the value would be. The times follow
// the same +2 h rule as on the values page.
const char kGoldenTstek[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "  <title>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xF2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB. "
    "Web-\xE8\xED\xF2\xE5\xF0\xF4\xE5\xE9\xF1 \xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0.</title>\n"
    "  <meta charset=\"Windows-1251\">\n"
    "  <link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">\n"
    "  <!--[if lt IE 7]>\n"
    "  \t<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">\n"
    "  <![endif]-->\n"
    "  <!--[if lt IE 9]>\n"
    "  \t<script type=\"text/javascript\" src=\"js/html5.js\"></script>\n"
    "  <![endif]-->\n"
    "</head>\n"
    "\n"
    "<body id=\"page2\">\n"
    "  <!-- header -->\n"
    "  <header>\n"
    "    <div class=\"container_12\">\n"
    "    \t<!-- .logo -->\n"
    "    \t<div class=\"logo\">\n"
    "      \t<h1><a href=\"titek.php\">Quorvel</a></h1>\n"
    "        <span>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xE4\xE0\xED\xED\xFB\xE5 \xE8 "
    "\xEA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</span>\n"
    "      </div>\n"
    "    \t<!-- /.logo -->\n"
    "      <a href=\"#\" class=\"rss\"> </a>\n"
    "      <nav>\n"
    "        <ul>\n"
    "        \t<li><a "
    "href=\"titek.php\">\xD2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "        \t<li><a href=\"tstek.php\" "
    "class=\"current\">\xD2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "        \t<li><a "
    "href=\"config.php\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</a></li>\n"
    "          <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "          <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "        </ul>\n"
    "      </nav>\n"
    "    </div>\n"
    "  </header>\n"
    "  <section id=\"main-banner\">\n"
    "  \t<div class=\"container_12\">\n"
    "  \t    \t<!-- .banner -->\n"
    "  <section id=\"content\">\n"
    "<FORM ACTION=tstek.php METHOD=GET>\n"
    "<h7>\xC2\xFB\xE1\xE5\xF0\xE8\xF2\xE5 \xF3\xF1\xF2\xF0\xEE\xE9\xF1\xF2\xE2\xEE</h7>\n"
    "<SELECT NAME=p_ti>\n"
    "<OPTION selected value=\"all\">\xC2\xF1\xE5\n"
    "<OPTION value=\"\xCA\xCF \xD1\xE5\xE2\xE5\xF0\">\xCA\xCF \xD1\xE5\xE2\xE5\xF0\n"
    "<OPTION value=\"\xDE\xE3 &amp; &quot;\xC1&quot;\">\xDE\xE3 &amp; &quot;\xC1&quot;\n"
    "</SELECT>\n"
    "<INPUT TYPE=submit VALUE=\"\xCE\xF2\xEE\xE1\xF0\xE0\xE7\xE8\xF2\xFC "
    "\xE4\xE0\xED\xED\xFB\xE5!\">\n"
    "</FORM>\n"
    "    </div>\n"
    "  </section>\n"
    "\t<section class=\"row-2\">\n"
    "    \t<div class=\"container_12\">\n"
    "<table>\n"
    "<th>\xB9</th><th>\xC8\xEC\xFF \xCA\xCF</th><th>\xC8\xEC\xFF \xD2"
    "C</th><th>\xC0\xE4\xF0\xE5\xF1 ASDU</th><th>\xC0\xE4\xF0\xE5\xF1 "
    "IOA</th><th>\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5</th><th>\xC1\xE0\xE9\xF2 "
    "\xEA\xE0\xF7\xE5\xF1\xF2\xE2\xE0</th><th>\xCC\xE5\xF2\xEA\xE0 \xE2\xF0\xE5\xEC\xE5\xED\xE8 "
    "\xCC\xDD\xCA</th>\n"
    "<tr class=\"even\" ><td>1</td><td>\xCA\xCF "
    "\xD1\xE5\xE2\xE5\xF0</td><td>\xC2\xFB\xEA\xEB\xFE\xF7\xE0\xF2\xE5\xEB\xFC</td><td>1</"
    "td><td>1</td><td>1</td><td>0</td><td>15.03.2024 12:20:30.456</td></tr>\n"
    "<tr class=\"odd\" ><td>2</td><td>\xDE\xE3 &amp; "
    "&quot;\xC1&quot;</td><td>QF2</td><td>2</td><td>1</td><td>\xCD\xE5\xF2 "
    "\xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF</td><td>0</td><td>15.03.2024 10:20:30.456</td></tr>\n"
    "</table>\n"
    "</div>\n"
    "    </section>\n"
    "  </section>\n"
    "  <!-- footer -->\n"
    "  <footer>\n"
    "    <div class=\"container_12\">\n"
    "      <div class=\"indent\">\n"
    "      \t<nav>\n"
    "      \t  <ul>\n"
    "      \t  \t<li><a href=\"titek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "      \t  \t<li><a href=\"tstek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "            <li><a href=\"config.php\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF "
    "\xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0</a></li>\n"
    "            <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "            <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "          </ul>\n"
    "      \t</nav>\n"
    "          <div>\n"
    "          <div class=\"vlinks\">Quorvel</div>\n"
    "        <div class=\"v\"><a href=\"#\">Quorvel</a></div></div>\n"
    "      </div>\n"
    "    </div>\n"
    "  </footer>\n"
    "</body>\n"
    "</html>\n";

// Station table page: unlike the other two pages its head has no title line, and there is no
// filter form. It has one row per station with port, parity, baud, line, address sizes, connected
// text, TI and TS counts, time correction and the two switch texts. The first station's port
// /dev/ttyS0, parity E and baud 9600 are not set in SetUp, so they come from the fixture. The
// counts 2/1 and 1/1 and the corrections 2 and 0 follow the StationDef values.
const char kGoldenConfig[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "  <meta charset=\"Windows-1251\">\n"
    "  <link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">\n"
    "  <link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">\n"
    "  <!--[if lt IE 7]>\n"
    "  \t<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">\n"
    "  <![endif]-->\n"
    "  <!--[if lt IE 9]>\n"
    "  \t<script type=\"text/javascript\" src=\"js/html5.js\"></script>\n"
    "  <![endif]-->\n"
    "</head>\n"
    "\n"
    "<body id=\"page2\">\n"
    "  <!-- header -->\n"
    "  <header>\n"
    "    <div class=\"container_12\">\n"
    "    \t<!-- .logo -->\n"
    "    \t<div class=\"logo\">\n"
    "      \t<h1><a href=\"titek.php\">Quorvel</a></h1>\n"
    "        <span>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xE4\xE0\xED\xED\xFB\xE5 \xE8 "
    "\xEA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</span>\n"
    "      </div>\n"
    "    \t<!-- /.logo -->\n"
    "      <a href=\"#\" class=\"rss\"> </a>\n"
    "      <nav>\n"
    "        <ul>\n"
    "        \t<li><a "
    "href=\"titek.php\">\xD2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "        \t<li><a href=\"tstek.php\">\xD2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "        \t<li><a href=\"config.php\" "
    "class=\"current\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF</a></li>\n"
    "          <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "          <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "        </ul>\n"
    "      </nav>\n"
    "    </div>\n"
    "  </header>\n"
    "  <section id=\"main-banner\">\n"
    "  \t<div class=\"container_12\">\n"
    "  \t    \t<!-- .banner -->\n"
    "  <section id=\"content\">\n"
    "    </div>\n"
    "</section>\n"
    "<section class=\"row-2\">\n"
    "  \t<div class=\"container_12\">\n"
    "<table>\n"
    "<tr><th>\xB9</th><th>\xC8\xEC\xFF "
    "\xCA\xCF</th><th>\xCF\xEE\xF0\xF2</th><th>\xD7\xE5\xF2\xED\xEE\xF1\xF2\xFC</"
    "th><th>\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC</th><th>\xC0\xE4\xF0\xE5\xF1 "
    "\xCA\xCF</th><th>\xD0\xE0\xE7\xEC\xE5\xF0 LinkAddress</th><th>\xD0\xE0\xE7\xEC\xE5\xF0 "
    "ASDUAddress</th><th>\xD0\xE0\xE7\xEC\xE5\xF0 ObjAddress</th><th>\xD0\xE0\xE7\xEC\xE5\xF0 "
    "\xEF\xF0\xE8\xF7\xE8\xED\xFB \xEF\xE5\xF0\xE5\xE4\xE0\xF7\xE8</th><th>\xC1\xE8\xF2\xFB 3-7 QU "
    "\xE1\xE0\xE9\xF2\xE0 \xEA\xEE\xEC\xE0\xED\xE4\xFB \xF3\xEF\xF0-\xFF 45 "
    "C_SC_NA</th><th>\xD1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xE5</th><th>\xCA\xEE\xEB-\xE2\xEE "
    "\xD2\xC8</th><th>\xCA\xEE\xEB-\xE2\xEE \xD2\xD1</th><th>\xCF\xEE\xEF\xF0\xE0\xE2\xEA\xE0 "
    "\xE2\xF0\xE5\xEC\xE5\xED\xE8</th><th>\xCF\xE5\xF0\xE5\xF1\xF7\xE8\xF2\xFB\xE2\xE0\xF2\xFC "
    "\xE2 \xE8\xED\xE6\xE5\xED\xE5\xF0\xED\xFB\xE5 "
    "\xE5\xE4.</th><th>\xCF\xE5\xF0\xE5\xE4\xE0\xE2\xE0\xF2\xFC \xEC\xE5\xF2\xEA\xF3 "
    "\xE2\xF0\xE5\xEC\xE5\xED\xE8 \xEF\xEE \xCE\xD0\xD1</th></tr>\n"
    "<tr class=\"even\" ><td>1</td><td>\xCA\xCF "
    "\xD1\xE5\xE2\xE5\xF0</td><td>/dev/ttyS0</td><td>E</td><td>9600</td><td>1</td><td>1</td><td>2</"
    "td><td>2</td><td>1</td><td>0</td><td>\xC5\xF1\xF2\xFC</td><td>2</td><td>1</td><td>2</"
    "td><td>\xCF\xE5\xF0\xE5\xF1\xF7\xE8\xF2\xFB\xE2\xE0\xF2\xFC</td><td>\xCD\xE5\xF2</td>\n"
    "<tr class=\"odd\" ><td>2</td><td>\xDE\xE3 &amp; "
    "&quot;\xC1&quot;</td><td>192.168.0.7</td><td>N</td><td>19200</td><td>2</td><td>1</td><td>2</"
    "td><td>2</td><td>1</td><td>0</td><td>\xCD\xE5\xF2</td><td>1</td><td>1</td><td>0</"
    "td><td>\xCD\xE5 \xEF\xE5\xF0\xE5\xF1\xF7\xE8\xF2\xFB\xE2\xE0\xF2\xFC</td><td>\xC4\xE0</td>\n"
    "</table>\n"
    "</div>\n"
    "    </section>\n"
    "  </section>\n"
    "  <!-- footer -->\n"
    "  <footer>\n"
    "    <div class=\"container_12\">\n"
    "      <div class=\"indent\">\n"
    "      \t<nav>\n"
    "      \t  <ul>\n"
    "      \t  \t<li><a href=\"titek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF</a></li>\n"
    "      \t  \t<li><a href=\"tstek.php\">\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
    "\xF2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB</a></li>\n"
    "            <li><a href=\"config.php\">\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF "
    "\xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0</a></li>\n"
    "            <li><a href=\"help.html\">\xCF\xEE\xEC\xEE\xF9\xFC</a></li>\n"
    "            <li><a href=\"index-7.html\">\xCE \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE5</a></li>\n"
    "          </ul>\n"
    "      \t</nav>\n"
    "          <div>\n"
    "          <div class=\"vlinks\">Quorvel</div>\n"
    "        <div class=\"v\"><a href=\"#\">Quorvel</a></div></div>\n"
    "      </div>\n"
    "    </div>\n"
    "  </footer>\n"
    "</body>\n"
    "</html>\n";

// Collects the three outputs of Web_Dispatch. An empty type means the dispatcher produced no
// answer for the document.
struct Answer {
  std::string content, type, cache;
};

// Always issues a GET. params is the query string without the leading "?", as in "p_ti=all".
Answer dispatch(const std::string& document, const std::string& params = "") {
  Answer a;
  Web_Dispatch(a.content, "GET", document, params, a.type, a.cache);
  return a;
}

// Counts occurrences of what in text. The search restarts one byte after each hit, so overlapping
// matches are counted too. The tests use it to count table rows, for example through "<tr class=".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Splits on '\n'. Text after the last newline is dropped, so a page ending in "</html>\n" yields
// "</html>" as its last element and no empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    v.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// 15.03.2024 10:20:30.456
orv::TDateTime stamp() {
  // Stations with a time correction display this stamp shifted. With popravka 2 the first station
  // shows 12:20:30.456, while the second station, with no correction, shows 10:20:30.456.
  return orv::EncodeDateTime(2024, 3, 15, 10, 20, 30, 456);
}

// Two stations on two lines: "КП Север" (recalculated, +2 h, connected) and a name that needs
// escaping (not connected).
class WebPagesTest : public ::testing::Test {
 protected:
  // The tables are reset before any station is added, so that rows left over from an earlier test
  // cannot appear in the golden pages.
  void SetUp() override {
    orv::web_test::reset_web_tables();
    ASSERT_TRUE(dir_.ok());
    dir_.use();
    StationDef s1;
    s1.name = orv::W("КП Север");
    s1.line = 1;
    s1.ti = {orv::W("Ток фазы А"), orv::W("Напряжение")};
    s1.ts = {orv::W("Выключатель")};
    // Recalculation with raw 0..1000 and engineering 0..100 produces the engineering cell.
    // Example: 250.5 × 100 / 1000 gives the 25.05 shown in the golden values page.
    s1.pereschet = true;
    s1.popravka = 2;
    s1.connected = true;
    s1.raw_min = 0;
    s1.raw_max = 1000;
    s1.eng_min = 0;
    s1.eng_max = 100;
    StationDef s2;
    // This name contains &, quotes and non-ASCII letters, so every page must escape it. In the
    // golden texts it appears as &amp; and &quot;.
    s2.name = orv::W("Юг & \"Б\"");
    s2.line = 2;
    // "P<1>" checks escaping in the signal-name column, where it becomes P&lt;1&gt;.
    s2.ti = {"P<1>"};
    s2.ts = {"QF2"};
    s2.connected = false;
    s2.time_to_opc = true;
    s2.port = "192.168.0.7";
    s2.parity = "N";
    s2.baud = 19200;
    plant_.add_station(s1);
    plant_.add_station(s2);
    // The values are stored only after finish, through the plant's ti and ts lookups, which
    // address a signal as (station, signal number).
    plant_.finish();
    // 250.5 and 1.5 as single floats, little-endian.
    orv::web_test::set_value(plant_.ti(1, 1), dcn_TITfloat, {0x00, 0x80, 0x7A, 0x43}, 0x00,
                             stamp());
    // The 0x80 quality byte of the second station's TI shows as 128 in the quality cell of the
    // golden values page. The first station's TI has quality 0 and shows 0.
    orv::web_test::set_value(plant_.ti(2, 1), dcn_TITfloat, {0x00, 0x00, 0xC0, 0x3F}, 0x80,
                             stamp());
    // The TS values are stored with the types dcn_SingleTS1 and dcn_DoubleTS. The single
    // indication 0x01 is shown as 1 on the indications page.
    orv::web_test::set_value(plant_.ts(1, 1), dcn_SingleTS1, {0x01}, 0x00, stamp());
    orv::web_test::set_value(plant_.ts(2, 1), dcn_DoubleTS, {0x02}, 0x00, stamp());
  }
  // The start refusal is cleared before the tables are reset, so a test that sets it and fails
  // midway cannot leak the refusal into the next test.
  void TearDown() override {
    orv::clear_start_refusal();
    orv::web_test::reset_web_tables();
  }

  ProgramDir dir_{kWebSource};
  WebPlant plant_;
};

// "/" and "/titek.php" must give the same page, and that page is served with the "no-cache"
// header.
TEST_F(WebPagesTest, ValuesPageMatchesGolden) {
  for (const char* document : {"/", "/titek.php"}) {
    const Answer a = dispatch(document);
    EXPECT_EQ(a.content, kGoldenTitek) << document;
    EXPECT_EQ(a.type, "text/html");
    EXPECT_EQ(a.cache, "no-cache");
  }
}

TEST_F(WebPagesTest, IndicationsPageMatchesGolden) {
  // Only the content is compared here; the type and cache header of the TS page are covered by
  // HeadTitleAndCurrentMenuEntryFollowTheDocument.
  EXPECT_EQ(dispatch("/tstek.php").content, kGoldenTstek);
}

TEST_F(WebPagesTest, StationTableMatchesGolden) {
  const Answer a = dispatch("/config.php");
  EXPECT_EQ(a.content, kGoldenConfig);
  EXPECT_EQ(a.type, "text/html");
  EXPECT_EQ(a.cache, "no-cache");
}

// The form's value comes percent-encoded in Windows-1251, a blank as "+" or "%20".
TEST_F(WebPagesTest, StationFilterDecodesTheQuery) {
  // These strings are the escaped forms of the station names, exactly as they appear in the option
  // values and in the row cells.
  const std::string north = "\xCA\xCF \xD1\xE5\xE2\xE5\xF0";    // КП Север
  const std::string south = "\xDE\xE3 &amp; &quot;\xC1&quot;";  // escaped Юг & "Б"
  struct Case {
    std::string document, query;
    int rows;
    std::string selected;  // escaped name of the option marked selected; "" for none
    std::string first_row_station;
  };
  // Each case gives the expected row count, the option expected to be marked selected (if any),
  // and the station in row 1. Both "+" and "%20" decode to a blank, and %26 and %22 decode to &
  // and ". The cases confirm that the first station has two TI rows and one TS row, while the
  // second has one of each. A name that matches no station ("nobody") yields an empty table with
  // no option selected. "p_ti=all" restores all three TI rows.
  const std::vector<Case> cases = {
      {"/titek.php", "p_ti=%CA%CF+%D1%E5%E2%E5%F0", 2, north, north},
      {"/titek.php", "p_ti=%CA%CF%20%D1%E5%E2%E5%F0", 2, north, north},
      {"/titek.php", "p_ti=%DE%E3+%26+%22%C1%22", 1, south, south},
      {"/tstek.php", "p_ti=%DE%E3+%26+%22%C1%22", 1, south, south},
      // "p_ts=" selects the station's rows but marks no option.
      {"/tstek.php", "p_ts=%CA%CF+%D1%E5%E2%E5%F0", 1, "", north},
      {"/tstek.php", "p_ts=all", 0, "", ""},
      {"/titek.php", "p_ti=nobody", 0, "", ""},
      {"/titek.php", "p_ti=all", 3, "all", north},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + "?" + c.query);
    const std::string page = dispatch(c.document, c.query).content;
    // Rows are counted by their opening tag. The header row uses <th> without a class, so it is
    // never counted.
    EXPECT_EQ(count_of(page, "<tr class="), c.rows);
    EXPECT_EQ(count_of(page, "<OPTION selected"), c.selected.empty() ? 0 : 1);
    if (!c.selected.empty()) {
      // Exactly one option must carry "selected", and it must be the one whose value equals the
      // decoded and re-escaped name.
      EXPECT_NE(page.find("<OPTION selected value=\"" + c.selected + "\">"), std::string::npos);
    }
    if (c.rows > 0) {
      // Filtered tables restart numbering at 1 and begin with the even row class, so the first row
      // of a one-station page names that station.
      EXPECT_NE(page.find("<tr class=\"even\" ><td>1</td><td>" + c.first_row_station + "</td>"),
                std::string::npos);
    }
  }
}

TEST_F(WebPagesTest, HeadTitleAndCurrentMenuEntryFollowTheDocument) {
  // Indentation of the header menu entries. It distinguishes them from the footer links, which
  // point to the same documents but are never marked current.
  const std::string nav = "        \t<li><a href=\"";
  struct Case {
    std::string document;
    std::string title;    // the title line; "" for none
    std::string current;  // the menu entry marked current; "" for none
    bool table;           // values or station table between head and footer
  };
  // Every page that has a title ends it with this common suffix. The cases add only the
  // page-specific prefix.
  const std::string tail =
      ". Web-\xE8\xED\xF2\xE5\xF0\xF4\xE5\xE9\xF1 "
      "\xCE\xD0\xD1-\xF1\xE5\xF0\xE2\xE5\xF0\xE0.</title>";
  // The journal and archive documents get a title but no current menu entry and no table. The
  // station page gets no title line at all.
  const std::vector<Case> cases = {
      {"/",
       "  <title>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 "
       "\xF2\xE5\xEB\xE5\xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xFF" +
           tail,
       "titek.php", true},
      {"/tstek.php",
       "  <title>\xD2\xE5\xEA\xF3\xF9\xE8\xE5 \xF2\xE5\xEB\xE5\xF1\xE8\xE3\xED\xE0\xEB\xFB" + tail,
       "tstek.php", true},
      {"/reg.php", "  <title>\xC6\xF3\xF0\xED\xE0\xEB \xF1\xEE\xE1\xFB\xF2\xE8\xE9" + tail, "",
       false},
      {"/arch.php", "  <title>\xC0\xF0\xF5\xE8\xE2 \xE8\xE7\xEC\xE5\xF0\xE5\xED\xE8\xE9" + tail, "",
       false},
      {"/config.php", "", "config.php", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Answer a = dispatch(c.document);
    const std::vector<std::string> lines = lines_of(a.content);
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[3], c.title.empty() ? "  <meta charset=\"Windows-1251\">" : c.title);
    // At most one menu entry may be marked current. A second match would reveal the mark leaking
    // into another entry.
    EXPECT_EQ(count_of(a.content, "class=\"current\""), c.current.empty() ? 0 : 1);
    if (!c.current.empty()) {
      EXPECT_NE(a.content.find(nav + c.current + "\" class=\"current\">"), std::string::npos);
    }
    EXPECT_EQ(a.content.find("<table>") != std::string::npos, c.table);
    EXPECT_EQ(a.type, "text/html");
    EXPECT_EQ(a.cache, "no-cache");
    // Footer closes the page.
    EXPECT_EQ(lines.back(), "</html>");
  }
}

TEST_F(WebPagesTest, ConfigurationTextsAreEscaped) {
  // The texts are written straight into the shared station table after setup, so they are escaped
  // when the pages are built, not when the configuration is loaded.
  Station_Table[1].NameKP = "<script>alert('x')</script>";
  Station_Table[1].IecDeviceVV.ComPort = "a\"b";
  for (const char* document : {"/titek.php", "/tstek.php", "/config.php"}) {
    SCOPED_TRACE(document);
    const std::string page = dispatch(document).content;
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // The apostrophe is escaped as &#39;. The same escaped text must appear on all three pages,
    // since each of them shows the station name.
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  }
  // Only the station page shows the port, so this check of quote escaping in the port cell uses
  // that page alone.
  EXPECT_NE(dispatch("/config.php").content.find("<td>a&quot;b</td>"), std::string::npos);
}

// Station files refused at the start: every page says so, where and why, in the pages'
// language, the file's text escaped; once they are taken the pages are as ever.
TEST_F(WebPagesTest, RefusedStationFilesAreExplainedOnEveryPage) {
  // The page is captured before the refusal is set. It is later compared with the page after
  // clear_start_refusal to show that clearing the refusal restores the page exactly.
  const std::string golden = dispatch("/titek.php").content;
  orv::set_start_refusal(
      orv::EConfigError("iec101.cfg", 2, "AdrIOA", "bad number in field AdrIOA: '<b>'"));
  // "Конфигурация не принята", "строка 2, поле AdrIOA" in Windows-1251.
  const std::string head =
      "<h2>\xCA\xEE\xED\xF4\xE8\xE3\xF3\xF0\xE0\xF6\xE8\xFF \xED\xE5 "
      "\xEF\xF0\xE8\xED\xFF\xF2\xE0</h2>";
  // The message cell repeats the file and line as "iec101.cfg:2:" ahead of the error text. The
  // quotes and angle brackets in the text arrive escaped, so the raw "<b>" from the message never
  // reaches the page.
  const std::string where =
      "iec101.cfg, \xF1\xF2\xF0\xEE\xEA\xE0 2, \xEF\xEE\xEB\xE5 AdrIOA: "
      "<code>iec101.cfg:2: bad number in field AdrIOA: &#39;&lt;b&gt;&#39;"
      "</code>";
  // "/" is listed apart from "/titek.php" to show that the refusal text also reaches the default
  // document, and the station page carries it as well.
  for (const char* document : {"/", "/titek.php", "/tstek.php", "/config.php"}) {
    SCOPED_TRACE(document);
    const std::string page = dispatch(document).content;
    EXPECT_EQ(count_of(page, head), 1);
    EXPECT_EQ(count_of(page, where), 1);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
  orv::clear_start_refusal();
  EXPECT_EQ(dispatch("/titek.php").content, golden);
}

// The time cell is written by the page's own formatter; it must agree with FormatDateTime.
TEST_F(WebPagesTest, TimeCellAgreesWithFormatDateTime) {
  // The cases are a leap day, a date early in the 20th century, a late time in year 9999, a stamp
  // 0.9996 s before a minute boundary that must round up the way FormatDateTime rounds it, and a
  // bare day count of 1.5.
  const std::vector<orv::TDateTime> times = {
      orv::EncodeDateTime(2024, 2, 29, 0, 0, 0, 0),
      orv::EncodeDateTime(1905, 1, 2, 3, 4, 5, 6),
      orv::EncodeDateTime(9999, 12, 31, 21, 59, 59, 999),  // + 2 h crosses no year end
      orv::EncodeDateTime(2023, 12, 31, 23, 59, 59, 0) + 0.9996 / 86400.0,  // rounds up
      1.5,
  };
  // Every expected cell is built from dt plus 2 hours, because the first station carries a
  // correction of 2. The check is therefore only that the page's formatter and FormatDateTime
  // agree after that shift.
  for (const orv::TDateTime dt : times) {
    orv::web_test::set_value(plant_.ts(1, 1), dcn_SingleTS1, {0x01}, 0x00, dt);
    const std::string expected =
        "<td>" + orv::FormatDateTime("DD.MM.YYYY hh:nn:ss.zzz", dt + 2 * One_Hour) + "</td></tr>";
    const std::string page = dispatch("/tstek.php", "p_ti=all").content;
    EXPECT_NE(page.find(expected), std::string::npos) << expected;
  }
  // A reception time is the gateway's own clock: shown without the station's correction.
  const orv::TDateTime received = orv::EncodeDateTime(2026, 12, 14, 1, 2, 3, 4);
  // The extra -1 argument must make the page show the stored time unshifted: 01:02:03.004, not
  // 03:02:03.004.
  orv::web_test::set_value(plant_.ts(1, 1), dcn_SingleTS1, {0x01}, 0x00, received, -1);
  EXPECT_NE(
      dispatch("/tstek.php", "p_ti=all").content.find("<td>14.12.2026 01:02:03.004</td></tr>"),
      std::string::npos);
  // Not above 1.0: an empty cell.
  orv::web_test::set_value(plant_.ts(1, 1), dcn_SingleTS1, {0x01}, 0x00, 1.0);
  // With a stamp of exactly 1.0 the time cell must be empty, while the value 1 and the quality 0
  // still show. This call has no query, but station 1's TS row comes first either way.
  EXPECT_NE(dispatch("/tstek.php").content.find("<td>1</td><td>0</td><td></td></tr>"),
            std::string::npos);
}

// Pages are built on several connection threads while the polling thread stores values.
TEST_F(WebPagesTest, PagesWhileValuesChange) {
  // The writer keeps changing values and the second station's Connected flag while four readers
  // build pages. The row counts must stay at 3 TI and 2 TS throughout, since they depend on the
  // signals and not on the values or the connection state.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint8_t b = 0;
    while (!stop) {
      orv::web_test::set_value(plant_.ti(1, 1), dcn_TITnorm, {b, 0}, 0, stamp());
      orv::web_test::set_value(plant_.ts(2, 1), dcn_DoubleTS, {static_cast<uint8_t>(b & 3)}, 0,
                               stamp());
      // Connected is changed under Station_Table_Lock. The lock_guard is released at the end of
      // each loop pass.
      std::lock_guard lock(Station_Table_Lock);
      Station_Table[2].Connected = (++b & 1) != 0;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(count_of(dispatch("/titek.php").content, "<tr class="), 3);
        EXPECT_EQ(count_of(dispatch("/tstek.php").content, "<tr class="), 2);
        // The station page's content is not checked here; only building it during concurrent
        // writes is exercised.
        dispatch("/config.php");
      }
    });
  }
  for (auto& r : readers) r.join();
  // The readers are joined before the writer is stopped, so values keep changing for the whole
  // time the pages are being built.
  stop = true;
  writer.join();
}

// One station with many signals of one kind.
class WebRowLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { orv::web_test::reset_web_tables(); }
  void TearDown() override { orv::web_test::reset_web_tables(); }

  // Each call resets the tables first, so calling it several times in one test replaces the single
  // station KP1 instead of adding another.
  void build(int n_ti, int n_ts) {
    orv::web_test::reset_web_tables();
    dir_.use();
    StationDef s;
    s.name = "KP1";
    for (int i = 1; i <= n_ti; ++i) s.ti.push_back("TI" + std::to_string(i));
    for (int i = 1; i <= n_ts; ++i) s.ts.push_back("TS" + std::to_string(i));
    WebPlant plant;
    plant.add_station(s);
    plant.finish();
  }

  // Default-constructed, unlike the other fixtures, which pass kWebSource and check ok(). These
  // pages need no static files from the source tree.
  ProgramDir dir_;
};

TEST_F(WebRowLimitTest, At419RowsWithoutQueryAndAllWithIt) {
  build(500, 500);
  const std::string ti_link = "</table>\n<a href=\"titek.php?p_ti=all\" class=\"button\">";
  const std::string ts_link = "</table>\n<a href=\"tstek.php?p_ti=all\" class=\"button\">";
  const std::string label =
      "\xCF\xEE\xEA\xE0\xE7\xE0\xF2\xFC \xE2\xF1\xE5 \xE4\xE0\xED\xED\xFB\xE5</a>\n";
  struct Case {
    std::string document, query;
    int rows;
    std::string link;  // "" for none
  };
  // Without a query both pages stop at 419 rows and append a "show all" button linking to the same
  // page with p_ti=all. The TS page's link also uses p_ti, not p_ts. With p_ti=all, or with a
  // filter naming the only station, all 500 rows appear and there is no button.
  const std::vector<Case> cases = {
      {"/titek.php", "", 419, ti_link + label}, {"/", "", 419, ti_link + label},
      {"/tstek.php", "", 419, ts_link + label}, {"/titek.php", "p_ti=all", 500, ""},
      {"/tstek.php", "p_ti=all", 500, ""},      {"/tstek.php", "p_ti=KP1", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + "?" + c.query);
    const std::string page = dispatch(c.document, c.query).content;
    EXPECT_EQ(count_of(page, "<tr class="), c.rows);
    // The last row must carry the number c.rows, which shows that the numbering runs unbroken from
    // 1. For example, it must read 419 on a truncated page and 500 on a full one.
    EXPECT_NE(page.find("<td>" + std::to_string(c.rows) + "</td><td>KP1</td>"), std::string::npos);
    EXPECT_EQ(count_of(page, "class=\"button\""), c.link.empty() ? 0 : 1);
    if (!c.link.empty()) {
      EXPECT_NE(page.find(c.link), std::string::npos);
    }
  }
}

TEST_F(WebRowLimitTest, TheLinkOnlyWhenARowIsLeftOut) {
  // 418 and 419 fit without a button. At 420 one row is left out, the table still shows 419 rows,
  // and exactly one button appears.
  for (const int n : {418, 419, 420}) {
    SCOPED_TRACE(n);
    build(n, 0);
    const std::string page = dispatch("/titek.php").content;
    EXPECT_EQ(count_of(page, "<tr class="), std::min(n, 419));
    EXPECT_EQ(count_of(page, "class=\"button\""), n > 419 ? 1 : 0);
  }
}

// Static files, configuration files and the two switches.
class WebDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::web_test::reset_web_tables();
    ASSERT_TRUE(dir_.ok());
    dir_.use();
    // web_ is the web folder inside the program folder and ends with a slash. The tests create
    // files under it and build expected paths from it.
    web_ = dir_.path() + "web/";
  }
  void TearDown() override { orv::web_test::reset_web_tables(); }

  ProgramDir dir_{kWebSource};
  std::string web_;
};

TEST_F(WebDispatchTest, SwitchesAndDocumentsWithoutAnswer) {
  // savef.php and nosavef.php switch the global Save_Obmen_v_File on and off and return no
  // content. The second call proves that the switch goes back down, not only up.
  Answer a = dispatch("/savef.php");
  EXPECT_TRUE(Save_Obmen_v_File);
  EXPECT_EQ(a.content, "");
  a = dispatch("/nosavef.php");
  EXPECT_FALSE(Save_Obmen_v_File);
  EXPECT_EQ(a.content, "");
  // Unknown PHP documents and missing HTML or CSS files all produce empty content.
  for (const char* document : {"/alarm.php", "/nothing.html", "/css/none.css", "/index.php"}) {
    EXPECT_EQ(dispatch(document).content, "") << document;
  }
}

TEST_F(WebDispatchTest, StaticFilesByExtension) {
  dir_.write("web/readme.txt", "text");
  std::filesystem::create_directories(web_ + "js");
  dir_.write("web/js/app.js", "var a = 1;\r\nvar b = 2;");
  dir_.write("web/images/photo.jpg", "JPEG");
  dir_.write("web/images/anim.gif", "GIF8");
  dir_.write("web/css/style.css.bak", "old");
  dir_.write("web/js/app.js.png", "PNG");
  std::string style;
  ASSERT_TRUE(orv::read_file(web_ + "css/style.css", style));
  struct Case {
    std::string document, type, cache, content;
  };
  // Text types (CSS and JS) come back as content with CRLF turned into LF and a final newline
  // added, as the app.js and style.css.bak cases show. For images the content is the file's full
  // path, not its bytes. An unknown extension like .txt, or a directory, gives an empty answer.
  // Static files get no cache header.
  const std::vector<Case> cases = {
      {"/css/style.css", "text/css", "", style},
      {"/js/app.js", "application/x-javascript", "", "var a = 1;\nvar b = 2;\n"},
      {"/images/logo.png", "image/png", "", web_ + "images/logo.png"},
      {"/images/photo.jpg", "image/jpeg", "", web_ + "images/photo.jpg"},
      {"/images/anim.gif", "image/gif", "", web_ + "images/anim.gif"},
      // A name carrying a mark anywhere takes its type; a later mark wins.
      {"/css/style.css.bak", "text/css", "", "old\n"},
      {"/js/app.js.png", "image/png", "", web_ + "js/app.js.png"},
      {"/readme.txt", "", "", ""},
      {"/css", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Answer a = dispatch(c.document);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.cache, c.cache);
    EXPECT_EQ(a.content, c.content);
  }
  // The two pages of the folder: Windows-1251 HTML; the "about" page is never cached.
  const Answer about = dispatch("/index-7.html");
  EXPECT_EQ(about.type, "text/html");
  EXPECT_EQ(about.cache, "no-cache");
  EXPECT_NE(about.content.find("<meta charset=\"Windows-1251\">"), std::string::npos);
  const Answer help = dispatch("/help.html");
  EXPECT_EQ(help.type, "text/html");
  EXPECT_EQ(help.cache, "");
  EXPECT_NE(help.content.find("\xCF\xEE\xEC\xEE\xF9\xFC"), std::string::npos);  // Помощь
}

TEST_F(WebDispatchTest, ConfigurationDocumentsNameTheLiveFile) {
  // A stale copy is written into the web folder to show that the answer names the file in the
  // program folder, not the one under web/.
  dir_.write("web/iec101.cfg", "stale copy");
  for (const char* name : {"iec101.cfg", "iec101kp.cfg", "cnf.ini", "test.cfg"}) {
    SCOPED_TRACE(name);
    const Answer a = dispatch(std::string("/") + name);
    EXPECT_EQ(a.type, "application/octet-stream");
    // Configuration documents are answered with the full path of the file in the program folder,
    // as application/octet-stream without a cache header. test.cfg shows that this holds for any
    // .cfg name, not only the two named files.
    EXPECT_EQ(a.content, dir_.path() + name);
    EXPECT_EQ(a.cache, "");
  }
  // Only the document itself counts, not a path that merely contains the name.
  std::filesystem::create_directories(web_ + "css");
  dir_.write("web/css/iec101.cfg", "x");
  // A configuration name in a subfolder, as a prefix of a longer name, or under an unknown folder
  // produces no answer. In the "/iec101.cfg.css" case the last mark is .css, so the type is not
  // octet-stream either.
  for (const char* document : {"/css/iec101.cfg", "/iec101.cfg.css", "/x/cnf.ini"}) {
    const Answer a = dispatch(document);
    EXPECT_NE(a.type, "application/octet-stream") << document;
    EXPECT_EQ(a.content, "") << document;
  }
}

TEST_F(WebDispatchTest, DocumentsLeavingTheWebFolderAreRefused) {
  // "secret.txt.css" has a served extension, so any path that managed to reach it would produce
  // content. An empty answer therefore shows the refusal, not an unknown type.
  dir_.write("secret.txt.css", "outside");
  dir_.write("iec101.cfg", "config");
  std::filesystem::create_directory_symlink(dir_.path(), web_ + "up");
  ASSERT_EQ(::symlink((dir_.path() + "secret.txt.css").c_str(), (web_ + "css/link.css").c_str()),
            0);
  // The documents cover parent steps, backslash separators, absolute paths after a double slash, a
  // NUL byte inside the name (19 bytes, so the ".png" after it is kept), a folder symlink and a
  // file symlink leading out of the web folder, a document without its leading slash, and the
  // empty document. Each must give empty content and an empty type.
  const std::vector<std::string> documents = {
      "/../secret.txt.css",
      "/css/../../secret.txt.css",
      "/css/..",
      "/..",
      "/css\\..\\..\\secret.txt.css",
      "/css\\style.css",
      "//etc/passwd",
      "//" + dir_.path() + "secret.txt.css",
      std::string("/css/style.css\0.png", 19),
      "/up/secret.txt.css",
      "/css/link.css",
      "css/style.css",
      "",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    const Answer a = dispatch(document);
    EXPECT_EQ(a.content, "");
    EXPECT_EQ(a.type, "");
  }
  std::string path;
  // web_file_path joins the folder and the document into a full path and returns true for a plain
  // file inside the folder. It returns false for "/", which names the folder itself.
  EXPECT_TRUE(orv::web_file_path(dir_.path() + "web", "/css/style.css", path));
  EXPECT_EQ(path, dir_.path() + "web/css/style.css");
  EXPECT_FALSE(orv::web_file_path(dir_.path() + "web", "/", path));
}

}  // namespace
