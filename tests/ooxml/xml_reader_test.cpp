/*
 * Checks the pull reader for XML and the helpers that decode attributes and references. trace runs
 * a reader to its end and writes the events as a short string, while tag_of hands a single tag to
 * the attribute helpers. The last test reads up to a start tag, calls skip_element and looks at
 * the event that follows.
 */
#include <gtest/gtest.h>

#include "text_extract/xml/xml_reader.h"

using namespace kelo::text::xml;

namespace {

// A compact trace of the events: S(name) E(name) /(name) T[text] R[name] and others by kind.
std::string trace(const std::string& input) {
    XmlReader reader(input);
    std::string out;
    for (;;) {
        auto ev = reader.next();
        // The events before the failure stay in the result, so a case also pins down how far the
        // reader got.
        if (!ev) return out + "ERR";
        switch (ev->kind) {
            case EventKind::Eof: return out;
            case EventKind::Start: out += "S(" + std::string(ev->tag.name) + ")"; break;
            case EventKind::Empty: out += "E(" + std::string(ev->tag.name) + ")"; break;
            case EventKind::End: out += "/(" + std::string(ev->tag.name) + ")"; break;
            case EventKind::Text: out += "T[" + std::string(ev->text) + "]"; break;
            case EventKind::Ref: out += "R[" + std::string(ev->text) + "]"; break;
            case EventKind::CData: out += "C[" + std::string(ev->text) + "]"; break;
            case EventKind::Comment: out += "#"; break;
            case EventKind::Decl: out += "?xml"; break;
            case EventKind::PI: out += "?"; break;
            case EventKind::DocType: out += "!"; break;
        }
    }
}

// The static copy keeps the text in place after the return, so views the tag may hold into it stay
// valid. The next call overwrites it, so use a tag before asking for another. The input must begin
// with the wanted tag.
Tag tag_of(const std::string& input) {
    static std::string keep;
    keep = input;
    XmlReader reader(keep);
    return reader.next().value().tag;
}

}  // namespace

TEST(XmlReader, Events) {
    struct Case {
        const char* in;
        const char* want;
    };
    // A ">" inside quotes does not end a tag or a DOCTYPE. References come out by name, undecoded,
    // and split the text around them. Elements still open at the end of input are accepted, but a
    // wrong end tag or an unfinished tag, reference or comment is an error.
    for (const Case& c : {
             Case{"<?xml version=\"1.0\"?><a x='>'>t &amp; u</a>", "?xmlS(a)T[t ]R[amp]T[ u]/(a)"},
             Case{"\xEF\xBB\xBF<a/>", "E(a)"},
             Case{"<!DOCTYPE a [<!ENTITY e \"x>\">]><a>&e;</a>", "!S(a)R[e]/(a)"},
             Case{"<a><!-- c --><![CDATA[<b>]]><?pi x?></a>", "S(a)#C[<b>]?/(a)"},
             Case{"<w:p><w:r>open", "S(w:p)S(w:r)T[open]"},
             Case{"<a></b>", "S(a)ERR"},
             Case{"</a>", "ERR"},
             Case{"<a", "ERR"},
             Case{"<a>&amp", "S(a)ERR"},
             Case{"<a><!-- never", "S(a)ERR"},
             Case{"<a >x</a >", "S(a)T[x]/(a)"},
         }) {
        EXPECT_EQ(trace(c.in), c.want) << c.in;
    }
}

TEST(XmlReader, Attributes) {
    EXPECT_EQ(attribute_value(tag_of("<w:x w:val=\"a &amp; b\"/>"), "val"), "a & b");
    // The first attribute with the local name decides. Its unknown reference makes the value
    // unusable, and the later plain val is not tried.
    EXPECT_EQ(attribute_value(tag_of("<w:x w:val=\"&bogus;\" val=\"b\"/>"), "val"), std::nullopt);
    EXPECT_EQ(attribute_value(tag_of("<x m:val='1' val='2'/>"), "val"), "1");
    // An attribute without a value is passed over. Hex 41 is 65, "A", and decimal 66 is "B".
    EXPECT_EQ(attribute_value(tag_of("<x broken val=\"&#x41;&#66;\"/>"), "val"), "AB");
    EXPECT_EQ(attribute_value(tag_of("<x a=\"1\" a=\"2\" b=\"&#0;\"/>"), "a"), "1");
    EXPECT_EQ(attribute_value(tag_of("<x b=\"&#0;\"/>"), "b"), std::nullopt);
    // A bare ampersand makes the value unusable too.
    EXPECT_EQ(attribute_value(tag_of("<x b=\"a & b\"/>"), "b"), std::nullopt);
    EXPECT_EQ(attribute_value(tag_of("<x c = \"spaced\"/>"), "c"), "spaced");
    EXPECT_EQ(attribute_value(tag_of("<x/>"), "c"), std::nullopt);
    // The id needs a prefix: neither sheetId here nor the plain id in the next case counts.
    EXPECT_EQ(prefixed_id_attribute(tag_of("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId3\"/>")), "rId3");
    EXPECT_EQ(prefixed_id_attribute(tag_of("<sldId id=\"256\"/>")), std::nullopt);
}

TEST(XmlReader, References) {
    struct Case {
        const char* name;
        const char* want;
        bool ok;
    };
    // Names come without "&" and ";". The hex marker must be a small x, and zero, surrogates,
    // values above 10FFFF and names that XML does not predefine are refused with nothing appended.
    for (const Case& c : {Case{"lt", "<", true}, Case{"quot", "\"", true}, Case{"apos", "'", true},
                          Case{"#65", "A", true}, Case{"#x263A", "\u263A", true}, Case{"#X41", "", false},
                          Case{"#0", "", false}, Case{"#xD800", "", false}, Case{"#x110000", "", false},
                          Case{"nbsp", "", false}, Case{"#-1", "", false}}) {
        std::string out;
        EXPECT_EQ(append_xml_reference(out, c.name), c.ok) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    std::string out;
    append_xml_text(out, "ok");
    // Bytes that are not valid UTF-8 add nothing and leave the earlier text alone.
    append_xml_text(out, "\xFF");
    EXPECT_EQ(out, "ok");
}

TEST(XmlReader, SkipElementPassesOverItsContent) {
    struct Case {
        const char* in;
        const char* after;  // the next event's tag name after skipping the first b, or "EOF" / "ERR"
    };
    // The nested b must not end the skip early, so the first case lands on d. An element left open
    // skips to the end of input without an error, while a wrong end tag inside it fails the skip
    // itself.
    for (const Case& c : {
             Case{"<a><b><b>x</b><c/></b><d/></a>", "d"},
             Case{"<a><b>text &amp; more</b></a>", "a"},  // the End of a
             Case{"<a><b><c>open", "EOF"},
             Case{"<a><b><c></b></a>", "ERR"},
         }) {
        XmlReader reader(c.in);
        ASSERT_TRUE(reader.next());  // <a>
        auto b = reader.next();
        ASSERT_TRUE(b && b->kind == EventKind::Start) << c.in;
        auto skipped = reader.skip_element();
        // The std::string makes this compare characters; two const char pointers would compare
        // addresses.
        if (std::string(c.after) == "ERR") {
            EXPECT_FALSE(skipped) << c.in;
            continue;
        }
        ASSERT_TRUE(skipped) << c.in;
        auto next = reader.next();
        ASSERT_TRUE(next) << c.in;
        if (std::string(c.after) == "EOF") EXPECT_EQ(next->kind, EventKind::Eof) << c.in;
        else EXPECT_EQ(std::string(next->tag.name), c.after) << c.in;
    }
}
