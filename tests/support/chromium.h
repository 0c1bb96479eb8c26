#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Opening an HTML page in headless Chromium, as the project's tests and benchmarks do.
namespace qit::testing {

/// What headless Chromium made of a page once its scripts ran.
struct RenderedPage {
  /// The serialised DOM.
  std::string dom;
  /// The attributes of the <html> element, entities decoded.
  std::map<std::string, std::string> root_attributes;

  /// The value of an attribute of <html>, or "" when it is absent.
  std::string attribute(const std::string& name) const;
};

/// The Chromium program, or "" when none is installed.
std::string find_chromium();

struct ChromiumOptions {
  int width = 1280;
  int height = 900;
  /// Where to save the window as a PNG; empty for no screenshot.
  std::filesystem::path screenshot;
  /// Virtual milliseconds the page's timers may run before the DOM is taken; 0 takes it at the
  /// load event, with the page's clock in real time.
  int virtual_time_budget_ms = 10000;
  /// Real seconds after which the browser is ended.
  int time_limit_seconds = 120;
};

/// Opens `page` from a file:// URL, off the network and with a fresh profile. Raises
/// std::runtime_error when Chromium cannot run, ends badly or outlives its time limit.
RenderedPage render_in_chromium(const std::filesystem::path& page,
                                const ChromiumOptions& options = {});

/// Prints `page` to the PDF file `pdf` on headless Chromium's default paper, without header or
/// footer, and returns its number of pages. Raises like render_in_chromium.
int print_to_pdf(const std::filesystem::path& page, const std::filesystem::path& pdf,
                 const ChromiumOptions& options = {});

/// The paper a report is printed on.
enum class Paper { a4, letter };

/// Prints `page` to `pdf` like print_to_pdf, on `paper`; returns its number of pages.
int print_to_pdf(const std::filesystem::path& page, const std::filesystem::path& pdf, Paper paper,
                 const ChromiumOptions& options = {});

/// What a page looks like laid out for print on `paper`: the page's print styles applied in a
/// window as wide as the paper's printable width, its charts drawn, then every chart's box and
/// drawing compared with the boxes of the page's other parts. Returns one line per chart that
/// reaches into another part ("<chart> overlaps <part>: <text>") or that a page may cut; empty
/// when none does. Raises like render_in_chromium, or when the page does not get ready.
std::vector<std::string> print_layout_faults(const std::filesystem::path& page, Paper paper);

/// The number of pages of the PDF document `pdf` (its page objects).
int pdf_page_count(const std::filesystem::path& pdf);

/// The attributes of the first <html> start tag in `dom`, with entities decoded.
std::map<std::string, std::string> root_attributes_of(const std::string& dom);

/// The markup of `dom` without its scripts: what a reader sees, not the data the page holds.
std::string shown_markup(const std::string& dom);

}  // namespace qit::testing
