// Side by side, in one run: the text of a 500-page PDF against pdftotext,
// and pages 1-20 of a 1,000-page PDF (with base64) against
// `qpdf --empty --pages in.pdf 1-20 -- out.pdf`.
//
// kelo-pdf-bench DIR [RUNS]   (DIR holds bench_500.pdf and bench_1000.pdf,
// made by make_inputs.py)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.h"
#include "pdf_ops/pdf_pages.h"
#include "pdf_ops/pdf_text.h"

namespace {

using kelo::bench::median_ms;

void report(const char* what, double ours, const char* peer, double theirs, double target) {
    double ratio = ours / theirs;
    fmt::print("{:<34} kelo {:8.1f} ms   {:<10} {:8.1f} ms   ratio {:.2f} (target <= {:.1f}) {}\n", what, ours,
               peer, theirs, ratio, target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: kelo-pdf-bench DIR [RUNS]\n");
        return 64;
    }
    const std::string dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string text_in = dir + "/bench_500.pdf";
    const std::string pages_in = dir + "/bench_1000.pdf";
    const std::string tmp = dir + "/bench_out";

    double ours_text = median_ms(runs, [&] {
        auto r = kelo::pdf::run_pdf_extract_text(text_in, 1, 500);
        return r.ok() && r->page_texts.size() == 500;
    });
    double peer_text = median_ms(runs, [&] {
        return std::system(("pdftotext '" + text_in + "' '" + tmp + ".txt'").c_str()) == 0;
    });
    report("text of 500 pages", ours_text, "pdftotext", peer_text, 1.2);

    double ours_pages = median_ms(runs, [&] {
        auto r = kelo::pdf::run_pdf_extract_pages(pages_in, 1, 20);
        return r.ok() && r->last_page == 20;
    });
    double peer_pages = median_ms(runs, [&] {
        return std::system(("qpdf --empty --pages '" + pages_in + "' 1-20 -- '" + tmp + ".pdf'").c_str()) == 0;
    });
    report("pages 1-20 of 1,000 (+ base64)", ours_pages, "qpdf", peer_pages, 1.3);
    std::remove((tmp + ".txt").c_str());
    std::remove((tmp + ".pdf").c_str());
    return 0;
}
