// Byte builders for Word 97-2003 structures used by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb_builder.h"

namespace kelo::test {

// A FIB with csw 14, the given FibRgLw values (cslw = size, at least 10) and
// `pairs` fc/lcb pairs, all zero except those set afterwards with set_pair.
struct FibBuilder {
    std::uint16_t nfib = 0x00C1;
    std::uint16_t flags = 0;
    std::uint16_t csw = 14;
    std::vector<std::int32_t> lw = std::vector<std::int32_t>(22, 0);
    std::uint16_t pairs = 93;

    std::size_t pairs_offset() const { return 38 + 2 * std::size_t{csw} + 4 * lw.size(); }

    std::string build() const {
        std::string b(32, '\0');
        put16(b, 0, 0xA5EC);
        put16(b, 2, nfib);
        put16(b, 10, flags);
        add16(b, csw);
        b.append(2 * std::size_t{csw}, '\0');
        add16(b, static_cast<std::uint16_t>(lw.size()));
        for (auto v : lw) add32(b, static_cast<std::uint32_t>(v));
        add16(b, pairs);
        b.append(8 * std::size_t{pairs}, '\0');
        return b;
    }
};

inline void set_pair(std::string& wd, std::size_t pairs_offset, std::size_t n, std::uint32_t fc, std::uint32_t lcb) {
    put32(wd, pairs_offset + 8 * n, fc);
    put32(wd, pairs_offset + 8 * n + 4, lcb);
}

struct Piece {
    std::uint32_t cp_start, cp_end;
    std::uint32_t fc_compressed;  // with bit 30 for 8-bit text
};

// A Clx of one Pcdt over the pieces.
inline std::string clx_of(const std::vector<Piece>& pieces) {
    std::string plc;
    for (const auto& p : pieces) add32(plc, p.cp_start);
    add32(plc, pieces.empty() ? 0 : pieces.back().cp_end);
    for (const auto& p : pieces) {
        add16(plc, 0);
        add32(plc, p.fc_compressed);
        add16(plc, 0);
    }
    std::string clx(1, '\x02');
    add32(clx, static_cast<std::uint32_t>(plc.size()));
    return clx + plc;
}

// A CHPX FKP page of runs, each (fc_first, fc_lim, grpprl).
struct ChpxRun {
    std::uint32_t fc_first, fc_lim;
    std::string grpprl;
};
inline std::string chpx_page(const std::vector<ChpxRun>& runs) {
    std::string page(512, '\0');
    std::size_t crun = runs.size();
    for (std::size_t j = 0; j < crun; ++j) put32(page, 4 * j, runs[j].fc_first);
    if (crun) put32(page, 4 * crun, runs.back().fc_lim);
    std::size_t at = 510;
    for (std::size_t j = 0; j < crun; ++j) {
        const auto& g = runs[j].grpprl;
        if (g.empty()) continue;
        at -= g.size() + 1;
        at &= ~std::size_t{1};
        page[at] = static_cast<char>(g.size());
        page.replace(at + 1, g.size(), g);
        page[4 * (crun + 1) + j] = static_cast<char>(at / 2);
    }
    page[511] = static_cast<char>(crun);
    return page;
}

// A PAPX FKP page of paragraphs, each (fc_first, fc_lim, grpprl past the
// style index).
struct PapxRun {
    std::uint32_t fc_first, fc_lim;
    std::string grpprl;
};
inline std::string papx_page_of(const std::vector<PapxRun>& runs) {
    std::string page(512, '\0');
    const std::size_t crun = runs.size();
    for (std::size_t l = 0; l < crun; ++l) {
        put32(page, 4 * l, runs[l].fc_first);
        put32(page, 4 * (l + 1), runs[l].fc_lim);
    }
    std::size_t at = 500;
    for (std::size_t l = 0; l < crun; ++l) {
        const std::string grp = std::string(2, '\0') + runs[l].grpprl;  // istd 0
        std::string papx;
        if (grp.size() % 2 == 1) {
            papx.push_back(static_cast<char>((grp.size() + 1) / 2));
        } else {
            papx.push_back('\0');
            papx.push_back(static_cast<char>(grp.size() / 2));
        }
        papx += grp;
        at -= papx.size() + 1;
        at &= ~std::size_t{1};
        page.replace(at, papx.size(), papx);
        page[4 * (crun + 1) + 13 * l] = static_cast<char>(at / 2);
    }
    page[511] = static_cast<char>(crun);
    return page;
}

// A PlcBteChpx / PlcBtePapx naming the given page numbers.
inline std::string plc_bte(const std::vector<std::uint32_t>& pages) {
    std::string b;
    for (std::size_t k = 0; k <= pages.size(); ++k) add32(b, 0);
    for (auto p : pages) add32(b, p);
    return b;
}

inline std::string sprm(std::uint16_t code, const std::string& operand) {
    std::string b;
    add16(b, code);
    return b + operand;
}

}  // namespace kelo::test
