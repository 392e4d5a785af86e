// Malformed TAVKO payloads built from the golden PDUs, shared by the
// AddressSanitizer runs of both codecs. Each input is its own heap block of
// exactly its length, so a read past its end is caught.
#ifndef MALFORMED_INPUTS_H
#define MALFORMED_INPUTS_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace malformed {

using Bytes = std::vector<uint8_t>;

enum Expect {
	MUST_FAIL,	// must end in a coding error (not a decoded PDU)
	ANY		// may decode or fail; only crashes and over-reads count
};

struct Input {
	std::string label;
	Bytes data;
	Expect expect;
};

inline Bytes unhex(const std::string &s)
{
	Bytes b;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
	return b;
}

// Lines "name form hex" of tavko_golden.txt.
inline bool read_golden(const char *path, std::vector<std::pair<std::string, Bytes>> &out)
{
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream ls(line);
		std::string name, form, hx;
		ls >> name >> form >> hx;
		out.emplace_back(name + "." + form, unhex(hx));
	}
	return !out.empty();
}

inline std::vector<Input> build(const std::vector<std::pair<std::string, Bytes>> &golden)
{
	std::vector<Input> in;
	auto add = [&](std::string label, Bytes b, Expect e) {
		in.push_back({std::move(label), std::move(b), e});
	};
	add("empty", {}, MUST_FAIL);
	for (const auto &g : golden) {
		const std::string &n = g.first;
		const Bytes &pdu = g.second;
		// Cut short at every position.
		for (size_t len = 1; len < pdu.size(); len++)
			add(n + " truncated to " + std::to_string(len),
				Bytes(pdu.begin(), pdu.begin() + len), MUST_FAIL);
		// Wrong outer tag.
		for (uint8_t t : {0x31, 0x10, 0xA0, 0x00, 0xFF}) {
			Bytes b = pdu;
			b[0] = t;
			add(n + " outer tag " + std::to_string(t), b, MUST_FAIL);
		}
		// Every mutation of one octet: no requirement but safety.
		for (size_t i = 0; i < pdu.size(); i++) {
			for (uint8_t v : {0x00, 0x7F, 0x80, 0x81, 0x84, 0xFF}) {
				if (pdu[i] == v)
					continue;
				Bytes b = pdu;
				b[i] = v;
				add(n + " octet " + std::to_string(i) + "=" + std::to_string(v), b, ANY);
			}
		}
	}
	// The outer length runs past the end of the payload (DER forms only).
	for (const auto &g : golden) {
		const Bytes &pdu = g.second;
		if (g.first.find(".der") == std::string::npos)
			continue;
		Bytes b = pdu;
		size_t hdr = (b[1] & 0x80) ? 2 + (b[1] & 0x7F) : 2;
		uint32_t len = 0;
		if (b[1] & 0x80) {
			for (size_t i = 2; i < hdr; i++)
				len = (len << 8) | b[i];
		} else {
			len = b[1];
		}
		Bytes longer = {0x30, 0x84, 0, 0, 0, 0};
		uint32_t l1 = len + 1;
		for (int i = 0; i < 4; i++)
			longer[2 + i] = static_cast<uint8_t>(l1 >> (24 - 8 * i));
		longer.insert(longer.end(), pdu.begin() + hdr, pdu.end());
		add(g.first + " outer length +1", longer, MUST_FAIL);
		Bytes huge = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
		huge.insert(huge.end(), pdu.begin() + hdr, pdu.end());
		add(g.first + " outer length 2^31-1", huge, MUST_FAIL);
	}
	// Hand-made oddities.
	add("indefinite, no end-of-contents", unhex("3080800102810100A280AD80"), MUST_FAIL);
	add("indefinite, half end-of-contents", unhex("3080800102810100A280AD800000000000"), MUST_FAIL);
	add("nine length octets", unhex("3089010000000000000005800102"), MUST_FAIL);
	add("length octets cut short", unhex("3082"), MUST_FAIL);
	add("high tag number, cut short", unhex("3FFF"), MUST_FAIL);
	add("high tag number never ending", unhex("3F818181818181818181818181"), MUST_FAIL);
	add("nested indefinite", unhex("308030803080308030803080"), MUST_FAIL);
	add("primitive with indefinite length", unhex("30088080020000810100"), MUST_FAIL);
	add("inner length past outer end", unhex("3008800702810100A200"), MUST_FAIL);
	// Deterministic garbage.
	uint32_t x = 0x2545F491u;
	for (int k = 0; k < 400; k++) {
		size_t len = 1 + k % 97;
		Bytes b(len);
		for (auto &c : b) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			c = static_cast<uint8_t>(x);
		}
		add("garbage " + std::to_string(k), b, MUST_FAIL);
		// The same behind a plausible envelope start.
		Bytes e = {0x30, static_cast<uint8_t>(len + 6), 0x80, 0x01, 0x02, 0x81, 0x01, 0x00};
		e.insert(e.end(), b.begin(), b.end());
		add("garbage after header " + std::to_string(k), e, ANY);
	}
	return in;
}

} // namespace malformed

#endif
