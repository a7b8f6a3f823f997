/*
 * Builds the opening of an HTML page as one string, up to and including the body tag, for the
 * caller to append content to.
 */
#include "runner/reports/page.h"

#include "runner/reports/text.h"

#include <algorithm>
#include <cmath>

namespace runner {

std::string PageHead(std::string_view title, std::string_view css, double refreshSeconds) {
    // A refresh of 0.2 s is rounded up to 1, since 0 would reload without a pause; the cap of one
    // day also keeps the cast in range.
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    if (refreshSeconds > 0)
        h += "<meta http-equiv=\"refresh\" content=\"" +
             std::to_string(static_cast<long long>(std::ceil(std::min(refreshSeconds, 86400.0)))) +
             "\">\n";
    h += "<title>";
    h += XmlEscape(title);
    h += "</title>\n";
    h += "<style>\n"
         "body{font:14px/1.4 sans-serif;margin:24px;color:#222}\n"
         "h1{font-size:20px}\n"
         "table{border-collapse:collapse;margin:8px 0}\n"
         "th{background:#f0f0f0}\n"
         ".verdict{font-size:22px;font-weight:bold;padding:8px 12px;border-radius:4px}\n"
         ".verdict.pass{background:#e3f4e3;color:#070}.verdict.fail{background:#fbe3e3;"
         "color:#b00}\n";
    // Goes in unescaped and last, so a page's rule wins over an equally specific common one.
    h += css;
    h += "</style></head><body>\n";
    return h;
}

} // namespace runner
