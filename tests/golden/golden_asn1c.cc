// Cross-check of the golden TAVKO octets with the asn1c codec: every DER
// line decodes and re-encodes to the same octets, the long-form and
// indefinite-length lines decode to a PDU whose DER is the der line, octets
// behind a PDU are left unread, and a few fields are read back to show the
// two codecs agree on values, not only on the shape of the TLVs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tavko_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

int passed = 0, failed = 0;

// Counts one check. The detail is printed only on failure, so callers can pass the reason or the
// octets every time.
void result(bool ok, const std::string &what, const std::string &detail = "")
{
	if (ok) {
		passed++;
	} else {
		failed++;
		std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
	}
}

std::string hex(const Bytes &b)
{
	std::string s;
	// Two digits and the terminating zero that snprintf writes.
	char t[3];
	for (uint8_t c : b) {
		std::snprintf(t, sizeof t, "%02X", c);
		s += t;
	}
	return s;
}

// An odd last digit is dropped; empty text gives no octets.
Bytes unhex(const std::string &s)
{
	Bytes b;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
	return b;
}

// name -> form -> octets, in file order of names.
std::vector<std::string> order;
// The map sorts by name, so order keeps the sequence of the file, which alt_matches() relies on.
std::map<std::string, std::map<std::string, Bytes>> golden;

bool read_golden(const char *path)
{
	std::ifstream f(path);
	if (!f)
		return false;
	std::string line;
	while (std::getline(f, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream ls(line);
		std::string name, form, hx;
		ls >> name >> form >> hx;
		// Tested before the assignment below creates the entry, so a name with several forms
		// enters order once.
		if (!golden.count(name))
			order.push_back(name);
		golden[name][form] = unhex(hx);
	}
	// A file that opens but holds no message counts as unreadable too.
	return !order.empty();
}

// Decodes b completely; returns the PDU or nullptr with a reason.
TavkoPDU_t *decode_all(const Bytes &b, std::string &why)
{
	TavkoPDU_t *p = nullptr;
	size_t used = 0;
	int st = tavko_decode(b.data(), b.size(), &p, &used);
	if (st != TAVKO_DEC_OK) {
		why = st == TAVKO_DEC_MORE ? "incomplete" : "decoding failed";
		return nullptr;
	}
	// Octets left over are a failure here; the PDU was decoded all the same and must be freed, as
	// the caller gets only nullptr.
	if (used != b.size()) {
		why = "consumed " + std::to_string(used) + " of " + std::to_string(b.size());
		tavko_free(p);
		return nullptr;
	}
	return p;
}

Bytes encode(const TavkoPDU_t *p)
{
	uint8_t *out = nullptr;
	ssize_t n = tavko_encode(p, &out);
	Bytes b;
	// A failed encoding leaves b empty, which the comparison with the der octets then reports.
	if (n >= 0)
		b.assign(out, out + n);
	free(out);
	return b;
}

// Wrong alternative name for the PDU's present alternative (the choice's
// PR values follow the ASN.1 order, which is the order of the data file).
bool alt_matches(const TavkoPDU_t *p, size_t index)
{
	// asn1c keeps 0 for a choice with nothing selected, so the first message, index 0, has PR
	// value 1.
	return p->msg.present == static_cast<TavkoPDUchoice_PR>(index + 1);
}

std::string str(const OCTET_STRING_t &s)
{
	// Built from the size and not up to a zero octet, so the address 7F 00 00 01 keeps all four
	// octets.
	return std::string(reinterpret_cast<const char *>(s.buf), s.size);
}

std::string str(const OCTET_STRING_t *s)
{
	return s ? str(*s) : "<absent>";
}

// Every message has its version checked; further fields are checked for the names listed here, and
// a name not listed passes with the version alone.
void check_values(const std::string &name, const TavkoPDU_t *p)
{
	auto expect = [&](bool ok, const char *field) { result(ok, name + " value " + field); };
	expect(p->version == 2, "version");
	const auto &m = p->msg.choice;
	if (name == "connectBankReq") {
		const ConnectBankReq_t &r = m.connectBankReq;
		expect(p->tag == 1, "tag");
		expect(r.identity.type == ComponentType_poold, "identity.type");
		expect(str(r.identity.name) == "bank-A", "identity.name");
		expect(str(r.identity.software) == "zavik-poold", "identity.software");
		expect(str(r.identity.swVersion) == "0.1", "identity.swVersion");
		expect(str(r.identity.hwManufacturer) == "Vektrom", "identity.hwManufacturer");
		expect(str(r.identity.hwModel) == "VB-8", "identity.hwModel");
		expect(!r.identity.hwSerialNr && !r.identity.hwVersion, "identity.hwSerialNr/hwVersion");
		expect(str(r.identity.fwVersion) == "1.2.3", "identity.fwVersion");
		expect(r.bankId == 1 && r.numberOfSlots == 8, "bankId/numberOfSlots");
		// The length 4 is given because the literal contains zero octets, at which a plain string
		// would end. The tests before it make sure that bound is there and holds an ipv4.
		expect(r.bound && r.bound->ip.present == IpAddress_PR_ipv4 &&
			str(r.bound->ip.choice.ipv4) == std::string("\x7f\0\0\x01", 4) &&
			r.bound->port == 9999, "bound");
	} else if (name == "connectClientRes") {
		expect(m.connectClientRes.result == ResultCode_identityInUse, "result");
		expect(m.connectClientRes.identity.type == ComponentType_server, "identity.type");
	} else if (name == "createMappingReq") {
		const CreateMappingReq_t &r = m.createMappingReq;
		expect(p->tag == 300, "tag");
		expect(r.client.clientId == 7 && r.client.slotNr == 0, "client");
		expect(r.bank.bankId == 1 && r.bank.slotNr == 3, "bank");
	} else if (name == "removeMappingRes") {
		expect(p->tag == 128, "tag");
		expect(m.removeMappingRes.result == ResultCode_unknownSlotmap, "result");
	} else if (name == "configClientBankReq") {
		const IpPort_t &ip = m.configClientBankReq.poold;
		// The size is compared first, so the octets at 0 and 15 exist when they are read.
		expect(ip.ip.present == IpAddress_PR_ipv6 && ip.ip.choice.ipv6.size == 16 &&
			ip.ip.choice.ipv6.buf[0] == 0x20 && ip.ip.choice.ipv6.buf[15] == 0x01, "poold.ip");
		expect(ip.port == 9999, "poold.port");
	} else if (name == "errorInd") {
		const ErrorInd_t &r = m.errorInd;
		expect(r.sender == ComponentType_server, "sender");
		expect(r.severity == ErrorSeverity_major, "severity");
		expect(r.code == ErrorCode_unexpectedDisconnect, "code");
		expect(r.bankSlot && r.bankSlot->bankId == 1 && r.bankSlot->slotNr == 3, "bankSlot");
		expect(!r.clientSlot, "clientSlot");
		expect(str(r.errorString) == "bank went away", "errorString");
	} else if (name == "tpduCardToModem") {
		const TpduCardToModem_t &r = m.tpduCardToModem;
		// 2^31-1, the largest value of a signed 32-bit integer.
		expect(p->tag == 2147483647L, "tag");
		expect(!r.flags.tpduHeaderPresent && r.flags.finalPart &&
			!r.flags.procByteContinueTx && !r.flags.procByteContinueRx, "flags");
		// The size test comes first, so that indexes 256 and 257, the last two octets, are within
		// the data.
		expect(r.data.size == 258 && r.data.buf[256] == 0x90 && r.data.buf[257] == 0x00, "data");
	} else if (name == "clientSlotStatusInd") {
		const SlotPhysStatus_t &s = m.clientSlotStatusInd.slotPhysStatus;
		// The optional flags are pointers: vccPresent and clkActive must be there and true, while
		// !s.cardPresent asks for the field to be absent, not false.
		expect(!s.resetActive && s.vccPresent && *s.vccPresent && s.clkActive &&
			*s.clkActive && !s.cardPresent, "slotPhysStatus");
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2 || !read_golden(argv[1])) {
		std::fprintf(stderr, "usage: %s tavko_golden.txt\n", argv[0]);
		return 2;
	}
	// A message missing from the table or added to it would shift the indexes that alt_matches()
	// compares.
	result(order.size() == 21, "21 messages in the table", std::to_string(order.size()));
	for (size_t i = 0; i < order.size(); i++) {
		const std::string &name = order[i];
		// A missing der line gives empty octets here, which then show up as a failed decoding.
		const Bytes &der = golden[name]["der"];
		std::string why;
		TavkoPDU_t *p = decode_all(der, why);
		result(p != nullptr, name + " der decodes", why);
		// Without a PDU nothing else about this message can be compared, so its other forms are
		// skipped as well.
		if (!p)
			continue;
		result(alt_matches(p, i), name + " selects its alternative",
			std::to_string(p->msg.present));
		Bytes re = encode(p);
		result(re == der, name + " der re-encodes equal", hex(re));
		check_values(name, p);
		tavko_free(p);

		for (const char *form : {"long", "indef"}) {
			auto it = golden[name].find(form);
			result(it != golden[name].end(), name + " has a " + form + " line");
			if (it == golden[name].end())
				continue;
			p = decode_all(it->second, why);
			result(p != nullptr, name + " " + form + " decodes", why);
			if (!p)
				continue;
			re = encode(p);
			// DER allows one encoding per value, so equal octets show that the other form carried
			// the same PDU.
			result(re == der, name + " " + form + " re-encodes to der", hex(re));
			tavko_free(p);
		}

		// One PDU followed by more octets: the PDU alone is taken.
		Bytes more = der;
		// The beginning of another TLV, whose length 3 has only two octets behind it. A decoder
		// that went on past the first PDU would run into it.
		more.insert(more.end(), {0x30, 0x03, 0x02, 0x01});
		size_t used = 0;
		p = nullptr;
		int st = tavko_decode(more.data(), more.size(), &p, &used);
		result(st == TAVKO_DEC_OK && used == der.size(), name + " trailing octets left unread");
		tavko_free(p);
	}
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
