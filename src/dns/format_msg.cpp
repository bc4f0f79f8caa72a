// Text renderings of DNS messages. Record data is rendered by ldns in RFC presentation form;
// names, classes, types and the OPT pseudo-section are rendered here.
#include "dns/format_msg.h"

#include <ldns/ldns.h>

#include <charconv>
#include <cstdio>

#include "dns/mnemonics.h"

namespace sv::dns {
namespace {

// 24 chars is enough for any 64-bit value, which has at most 20 digits.
void appendNumber(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes two lower-case hex digits per octet, high nibble first; for example, 0x0a gives "0a".
void appendHex(std::string& out, const uint8_t* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// RFC 3597 generic form, for types outside the table or data that does not decode.
void appendGenericRdata(std::string& out, const uint8_t* p, size_t n) {
    // Example: the three octets 01 02 03 give "\# 3 010203", while empty data gives "\# 0" with no
    // trailing blank.
    out += "\\# ";
    appendNumber(out, n);
    if (n) out += ' ';
    appendHex(out, p, n);
}

void appendRdata(std::string& out, const MessageView& m, const RecordView& rr) {
    const uint8_t* data = m.wire.data() + rr.rdata;
    // A record with no data gets nothing after the TAB that follows its type.
    if (rr.rdlength == 0) return;
    // A type that typeName does not know goes straight to the generic form, without calling ldns.
    if (typeName(rr.type).empty()) return appendGenericRdata(out, data, rr.rdlength);
    ldns_rr* decoded = nullptr;
    // The record is decoded from its start over the whole message up to m.end, so that compressed
    // names in its data can be followed. pos is a copy, so rr itself is left as it was.
    size_t pos = rr.start;
    if (ldns_wire2rr(&decoded, m.wire.data(), m.end, &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK || !decoded) {
        return appendGenericRdata(out, data, rr.rdlength);
    }
    // Each data field is rendered into the buffer, with a blank between fields. out is appended
    // only after every field succeeds, so the result is either the full presentation form or the
    // full generic form, never a partial mix.
    ldns_buffer* buf = ldns_buffer_new(256);
    bool ok = buf != nullptr;
    for (size_t i = 0; ok && i < ldns_rr_rd_count(decoded); ++i) {
        if (i) ok = ldns_buffer_printf(buf, " ") >= 0;
        ok = ok && ldns_rdf2buffer_str(buf, ldns_rr_rdf(decoded, i)) == LDNS_STATUS_OK;
    }
    if (ok && ldns_buffer_status_ok(buf))
        out.append(reinterpret_cast<const char*>(ldns_buffer_begin(buf)), ldns_buffer_position(buf));
    else
        appendGenericRdata(out, data, rr.rdlength);
    // Both objects are freed on every path after a successful decode; buf may be null.
    if (buf) ldns_buffer_free(buf);
    ldns_rr_free(decoded);
}

// Returns null for codes without a name, and the caller then prints "OPT" followed by the number.
const char* optionName(uint16_t code) {
    switch (code) {
        case 3: return "NSID";
        case 8: return "SUBNET";
        case 10: return "COOKIE";
        case 11: return "KEEPALIVE";
        case 12: return "PADDING";
        case 15: return "EDE";
        default: return nullptr;
    }
}

void appendOpt(std::string& out, const MessageView& m, const RecordView& rr) {
    // Reads the EDNS fields packed in the OPT record: version from bits 16–23 of the TTL, DO from
    // bit 0x8000, and the UDP size from the class. For example, TTL 0x8000 with class 1232 gives
    // "version 0; flags: do; udp: 1232".
    out += "\n;; OPT PSEUDOSECTION:\n; EDNS: version ";
    appendNumber(out, (rr.ttl >> 16) & 0xFF);
    out += "; ";
    out += (rr.ttl & 0x8000) ? "flags: do; " : "flags: ; ";
    out += "udp: ";
    appendNumber(out, rr.cls);
    const uint8_t* p = m.wire.data() + rr.rdata;
    const uint8_t* end = p + rr.rdlength;
    // Each option is a 2-octet code, a 2-octet length and then the data. The loop stops when fewer
    // than four octets remain or when a length runs past the data, so a malformed tail is left
    // out.
    while (end - p >= 4) {
        uint16_t code = get16(p), len = get16(p + 2);
        p += 4;
        if (end - p < len) break;
        out += "\n; ";
        if (const char* name = optionName(code)) out += name;
        else {
            out += "OPT";
            appendNumber(out, code);
        }
        out += ": ";
        // Option data is always printed in hex, even for options that have a name.
        appendHex(out, p, len);
        p += len;
    }
}

// Section 0 holds questions and the other sections hold records. Two entries give "[[...],[...]]"
// and an empty section gives "[]".
void appendSection(std::string& out, const MessageView& m, int section) {
    out += '[';
    SectionIterator it(m, section);
    RecordView rr;
    for (bool first = true; it.next(rr); first = false) {
        if (!first) out += ',';
        out += '[';
        if (section == 0) appendQuestionText(out, m, rr);
        else appendRecordText(out, m, rr);
        out += ']';
    }
    out += ']';
}

}  // namespace

void appendQuestionText(std::string& out, const MessageView& m, const RecordView& q) {
    // Scratch buffers that nameText, classText and typeText write their text into.
    char name[kMaxNameText], cls[16], type[16];
    out += ';';
    out += nameText(m.wire, q.start, name);
    out += '\t';
    out += classText(q.cls, cls);
    out += "\t ";
    out += typeText(q.type, type);
}

void appendRecordText(std::string& out, const MessageView& m, const RecordView& rr) {
    // An OPT record is shown as the pseudo-section instead of a TAB-separated line.
    if (rr.type == kTypeOPT) return appendOpt(out, m, rr);
    char name[kMaxNameText], cls[16], type[16];
    out += nameText(m.wire, rr.start, name);
    out += '\t';
    appendNumber(out, rr.ttl);
    out += '\t';
    out += classText(rr.cls, cls);
    out += '\t';
    out += typeText(rr.type, type);
    out += '\t';
    appendRdata(out, m, rr);
}

std::string formatMsg(const MessageView& m) {
    const Header& h = m.header;
    std::string out;
    out.reserve(512);
    out += "msg[Id = ";
    appendNumber(out, h.id);
    out += ", Response = ";
    appendBool(out, h.qr());
    out += ", Opcode = ";
    out += opcodeName(h.opcode());
    // The flags are printed in this fixed order, each as true or false.
    const std::pair<const char*, bool> flags[] = {
        {", Authoritative = ", h.aa()},       {", Truncated = ", h.tc()},
        {", RecursionDesired = ", h.rd()},    {", RecursionAvailable = ", h.ra()},
        {", Zero = ", h.z()},                 {", AuthenticatedData = ", h.ad()},
        {", CheckingDisabled = ", h.cd()},
    };
    for (const auto& [label, on] : flags) {
        out += label;
        appendBool(out, on);
    }
    out += ", Rcode = ";
    out += rcodeName(m.rcode());
    out += ", Questions = ";
    appendSection(out, m, 0);
    out += ", Answers = ";
    appendSection(out, m, 1);
    out += ", NS = ";
    appendSection(out, m, 2);
    out += ", Extra = ";
    appendSection(out, m, 3);
    out += ']';
    return out;
}

std::string formatMsg(Bytes wire) {
    MessageView m;
    // For a message that does not parse, only its size is reported.
    if (parseMessage(wire, m) != ParseResult::Ok) {
        // Only messages that were checked reach the log; keep what can be shown of others.
        std::string out = "msg[undecodable, ";
        appendNumber(out, wire.size());
        out += " octets]";
        return out;
    }
    return formatMsg(m);
}

}  // namespace sv::dns
