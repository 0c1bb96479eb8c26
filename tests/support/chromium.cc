/*
 * Drives headless Chromium to get a page's DOM, a screenshot or a PDF, and reads facts out of the
 * result by plain text search. Rendering and printing both go through run_chromium, which throws
 * when the browser fails, so later steps see finished output only. The functions that take a paper
 * size first write a changed copy of the page and work on that. For the layout check, a script in
 * the copy stores its findings as attributes of the html element, and they come back through the
 * dumped DOM.
 */
#include "tests/support/chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

namespace qit::testing {
namespace fs = std::filesystem;

namespace {

// Works in one pass and does not look again at what it has written. An escaped ampersand followed
// by "lt;" therefore comes out as the text of an entity and not as a less-than sign.
std::string decode_entities(const std::string& text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"}, {"&amp;", "&"}};
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          decoded += character;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    // An ampersand that starts none of the listed entities is copied as it is.
    if (!replaced) decoded += text[i++];
  }
  return decoded;
}

std::string file_url(const fs::path& page) {
  static const std::string kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";
  std::string url = "file://";
  // The path is made absolute because a file URL has no base to resolve against. The bytes are
  // read as unsigned so that c >> 4 is a valid index, 0 to 15, for bytes above 127 too. A space,
  // 0x20, becomes %20, and the two UTF-8 bytes C3 A9 become %C3%A9.
  for (const unsigned char c : fs::absolute(page).string()) {
    if (kPlain.find(static_cast<char>(c)) != std::string::npos) {
      url += static_cast<char>(c);
    } else {
      static const char* kHex = "0123456789ABCDEF";
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xf];
    }
  }
  return url;
}

std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  // Steps back over count + 1 newlines, because the first one found is normally the one that ends
  // the text. For "a\nb\nc\n" and a count of 2 it stops at the newline after "a" and returns
  // "b\nc\n". With fewer lines rfind gives npos and the whole text is returned.
  for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

// An absent attribute and an empty one both give "". A caller that has to tell them apart must
// look in root_attributes.
std::string RenderedPage::attribute(const std::string& name) const {
  const auto found = root_attributes.find(name);
  return found == root_attributes.end() ? "" : found->second;
}

// An empty result means that neither path holds an executable file; run_chromium turns that into
// an exception.
std::string find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

std::map<std::string, std::string> root_attributes_of(const std::string& dom) {
  std::map<std::string, std::string> attributes;
  std::size_t at = dom.find("<html");
  if (at == std::string::npos) return attributes;
  // Skips the five characters of the opening just found.
  at += 5;
  // Serialised attributes are name="value" with quotes inside values escaped.
  while (at < dom.size() && dom[at] != '>') {
    if (std::isspace(static_cast<unsigned char>(dom[at]))) {
      ++at;
      continue;
    }
    const std::size_t name_end = dom.find_first_of("= \t\n>", at);
    if (name_end == std::string::npos) break;
    const std::string name = dom.substr(at, name_end - at);
    // An attribute without a value is kept with an empty one, so its presence can still be seen.
    if (dom[name_end] != '=') {
      attributes[name] = "";
      at = name_end;
      continue;
    }
    // The value starts two characters after the name's end, past the equals sign and the quote. In
    // lang="en" with the name ending at 10, the value runs from 12 up to the quote at 14. Jumping
    // to that quote also keeps a ">" inside a value from ending the loop.
    const std::size_t value_end = dom.find('"', name_end + 2);
    // Anything other than a closed, double-quoted value stops the parsing; the attributes read so
    // far are returned.
    if (dom[name_end + 1] != '"' || value_end == std::string::npos) break;
    attributes[name] = decode_entities(dom.substr(name_end + 2, value_end - name_end - 2));
    at = value_end + 1;
  }
  return attributes;
}

namespace {

// Runs Chromium on `page` with `extra` arguments before the page's URL and returns its output.
e2e::Outcome run_chromium(const fs::path& page, const ChromiumOptions& options,
                          const std::vector<std::string>& extra) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) throw std::runtime_error("Chromium is not installed");
  // A new profile for each call keeps settings, caches and the profile lock of another browser out
  // of the run.
  const TempDir profile("qit_chromium");
  // `timeout` runs the browser in a process group of its own and ends all of it at the limit.
  std::vector<std::string> args{
      "timeout",
      "--kill-after=5",
      std::to_string(options.time_limit_seconds),
      chromium,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--hide-scrollbars",
      "--user-data-dir=" + profile.path().string(),
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height)};
  // With a budget of 0 the option is left out altogether.
  if (options.virtual_time_budget_ms > 0) {
    args.push_back("--virtual-time-budget=" + std::to_string(options.virtual_time_budget_ms));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(file_url(page));

  e2e::Outcome outcome = e2e::run_command(args, profile.path());
  if (outcome.status != 0) {
    std::ostringstream message;
    // 124 is the status with which `timeout` reports that the limit was reached. The end of the
    // browser's error output goes into the message, since the caller gets no Outcome when this
    // throws.
    message << "Chromium ended with status " << outcome.status
            << (outcome.status == 124 ? " (time limit reached)" : "") << ":\n"
            << last_lines(outcome.err, 10);
    throw std::runtime_error(message.str());
  }
  return outcome;
}

}  // namespace

RenderedPage render_in_chromium(const fs::path& page, const ChromiumOptions& options) {
  std::vector<std::string> extra;
  if (!options.screenshot.empty()) {
    // The browser runs in its profile's folder, so a relative path would put the screenshot there.
    extra.push_back("--screenshot=" + fs::absolute(options.screenshot).string());
  }
  // The DOM is requested in the same run as the screenshot, so both come from one load of the
  // page.
  extra.push_back("--dump-dom");
  const e2e::Outcome outcome = run_chromium(page, options, extra);
  RenderedPage rendered;
  rendered.dom = outcome.out;
  rendered.root_attributes = root_attributes_of(rendered.dom);
  return rendered;
}

int print_to_pdf(const fs::path& page, const fs::path& pdf, const ChromiumOptions& options) {
  // A PDF from an earlier call is removed first; otherwise the check for the file below could pass
  // on the old one.
  fs::remove(pdf);
  run_chromium(page, options,
               {"--no-pdf-header-footer", "--print-to-pdf=" + fs::absolute(pdf).string()});
  if (!fs::exists(pdf)) throw std::runtime_error("Chromium wrote no " + pdf.string());
  return pdf_page_count(pdf);
}

namespace {

// The report's @page margins are 1 cm left and right: the printable widths in CSS pixels (96 a
// inch) of A4 (190 mm) and Letter (195.9 mm).
int printable_width_px(Paper paper) {
  // 190 mm / 25.4 * 96 is 718.1 and 195.9 mm / 25.4 * 96 is 740.4, both rounded down.
  return paper == Paper::a4 ? 718 : 740;
}

// Used both as the size keyword in the CSS @page rule and as part of the copy's file name.
const char* paper_name(Paper paper) {
  return paper == Paper::a4 ? "A4" : "letter";
}

// A copy of `page` beside it, named after `label`, with `style` at the end of its head and
// `script` at the end of its body.
fs::path changed_copy(const fs::path& page, const std::string& label, const std::string& style,
                      const std::string& script, bool print_styles_on_screen) {
  std::string markup = e2e::read_file(page);
  if (print_styles_on_screen) {
    // Lets a rendering on screen use the print styles: print rules apply everywhere, and screen
    // rules move under "not all", which matches no medium.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"@media print", "@media all"},
          {"@media screen", "@media not all"}}) {
      for (std::size_t at = 0; (at = markup.find(from, at)) != std::string::npos;) {
        markup.replace(at, from.size(), to);
        // Goes on after the inserted text, so the search does not go over the replacement again.
        at += to.size();
      }
    }
  }
  const std::size_t head_end = markup.find("</head>");
  if (head_end == std::string::npos) throw std::runtime_error(page.string() + " has no </head>");
  // At the end of the head the added style comes after the page's own head styles and wins over
  // rules of equal weight. The insertion shifts what follows, so the end of the body is looked up
  // afterwards.
  markup.insert(head_end, "<style>" + style + "</style>");
  // The last match is taken, because a script inside the body may contain the same text.
  const std::size_t body_end = markup.rfind("</body>");
  if (body_end == std::string::npos) throw std::runtime_error(page.string() + " has no </body>");
  markup.insert(body_end, "<script>" + script + "</script>");
  // The copy lies beside the page so that relative links still resolve. Label "paper-A4" and
  // summary.html give paper-A4-summary.html; a second call with the same label writes to the same
  // name.
  const fs::path copy = page.parent_path() / (label + "-" + page.filename().string());
  e2e::write_file(copy, markup);
  return copy;
}

// Once the page has drawn every chart, writes on <html> what print_layout_faults returns
// (data-print-faults) and the number of charts compared (data-print-charts).
constexpr const char* kPrintLayoutCheck = R"JS(
(function () {
  const root = document.documentElement;
  const parts = "h1, h2, h3, h4, p, table, header, nav, .figures, .banner, .note, .chart";
  const describe = (node) => node.tagName.toLowerCase() +
      (node.className ? "." + String(node.className).trim().split(/\s+/).join(".") : "") + ": " +
      node.textContent.trim().slice(0, 60);
  function check() {
    if (root.getAttribute("data-charts-state") !== "complete") {
      setTimeout(check, 50);
      return;
    }
    const faults = [];
    const others = Array.from(document.querySelectorAll(parts));
    const charts = Array.from(document.querySelectorAll(".chart"));
    for (const chart of charts) {
      const name = chart.getAttribute("data-chart");
      if (getComputedStyle(chart).breakInside !== "avoid") faults.push(name + " may be cut by a page");
      const areas = [chart].concat(Array.from(chart.querySelectorAll("canvas"))).map((n) => n.getBoundingClientRect());
      for (const other of others) {
        if (other === chart || other.contains(chart) || chart.contains(other)) continue;
        const r = other.getBoundingClientRect();
        const hit = areas.some((a) => Math.min(a.right, r.right) - Math.max(a.left, r.left) > 0.5 &&
                                      Math.min(a.bottom, r.bottom) - Math.max(a.top, r.top) > 0.5);
        if (hit) faults.push(name + " overlaps " + describe(other));
      }
    }
    root.setAttribute("data-print-faults", faults.join("\n"));
    root.setAttribute("data-print-charts", String(charts.length));
  }
  check();
})();
)JS";

}  // namespace

int print_to_pdf(const fs::path& page, const fs::path& pdf, Paper paper,
                 const ChromiumOptions& options) {
  const fs::path copy = changed_copy(page, std::string("paper-") + paper_name(paper),
                                     std::string("@page { size: ") + paper_name(paper) + "; }", "",
                                     /*print_styles_on_screen=*/false);
  // Passing options as the third argument selects the general overload, which prints and counts
  // the pages.
  return print_to_pdf(copy, pdf, options);
}

std::vector<std::string> print_layout_faults(const fs::path& page, Paper paper) {
  const fs::path copy = changed_copy(page, std::string("print-layout-") + paper_name(paper), "",
                                     kPrintLayoutCheck, /*print_styles_on_screen=*/true);
  ChromiumOptions options;
  // The window gets the width of the printable area, so text wraps and charts are laid out at the
  // width they have on paper.
  options.width = printable_width_px(paper);
  options.height = 1000;
  const RenderedPage rendered = render_in_chromium(copy, options);
  // The script sets data-print-charts last, and sets it to "0" even for a page without charts, so
  // its presence shows that the check ran to its end. Looking for the faults instead would not do:
  // a missing list and an empty one both read as "".
  if (rendered.attribute("data-report-state") != "ready" ||
      rendered.root_attributes.count("data-print-charts") == 0) {
    throw std::runtime_error("the page was not ready for the print layout check: " +
                             rendered.attribute("data-report-state") + " " +
                             rendered.attribute("data-js-errors"));
  }
  std::vector<std::string> faults;
  // The script joins its findings with newlines. An empty attribute yields no lines, and so an
  // empty result means no faults.
  std::istringstream lines(rendered.attribute("data-print-faults"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) faults.push_back(line);
  }
  return faults;
}

int pdf_page_count(const fs::path& pdf) {
  const std::string document = e2e::read_file(pdf);
  // Page objects are "/Type /Page"; the page tree's are "/Type /Pages".
  int pages = 0;
  // Both spellings, with and without the space, are valid PDF. The search is on the raw bytes, so
  // it relies on page objects that are stored uncompressed.
  for (const std::string marker : {"/Type /Page", "/Type/Page"}) {
    for (std::size_t at = 0; (at = document.find(marker, at)) != std::string::npos;) {
      at += marker.size();
      // The character after the marker separates pages from nodes of the page tree: three page
      // objects and one "/Type /Pages" node give 3.
      if (at < document.size() && document[at] != 's') ++pages;
    }
  }
  return pages;
}

// Returns the DOM without its script elements, so that a search for text does not hit the source
// of a script or data embedded in one.
std::string shown_markup(const std::string& dom) {
  std::string shown;
  std::size_t at = 0;
  for (std::size_t start; (start = dom.find("<script", at)) != std::string::npos;) {
    shown += dom.substr(at, start - at);
    const std::size_t end = dom.find("</script>", start);
    // A script that is not closed hides the rest of the document, so what was gathered before it
    // is the result.
    if (end == std::string::npos) return shown;
    // Moves past the nine characters of the closing tag.
    at = end + 9;
  }
  return shown + dom.substr(at);
}

}  // namespace qit::testing
