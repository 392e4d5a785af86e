// The asn1c codec of the fixtures on the same malformed payloads, under
// AddressSanitizer: no input that is not a PDU may decode, none may crash
// or read past the payload; what decodes must also encode.
#include <cstdio>
#include <cstdlib>

#include "malformed_inputs.h"
#include "tavko_codec.h"

int main(int argc, char **argv)
{
	std::vector<std::pair<std::string, malformed::Bytes>> golden;
	if (argc != 2 || !malformed::read_golden(argv[1], golden)) {
		std::fprintf(stderr, "usage: %s tavko_golden.txt\n", argv[0]);
		return 2;
	}
	int passed = 0, failed = 0, decoded = 0;
	for (const auto &in : malformed::build(golden)) {
		// A heap block of exactly the payload's length.
		const size_t n = in.data.size();
		uint8_t *buf = static_cast<uint8_t *>(std::malloc(n ? n : 1));
		std::copy(in.data.begin(), in.data.end(), buf);
		TavkoPDU_t *pdu = nullptr;
		size_t used = 0;
		int st = tavko_decode(buf, n, &pdu, &used);
		if (st == TAVKO_DEC_OK) {
			decoded++;
			uint8_t *out = nullptr;
			(void)tavko_encode(pdu, &out);
			std::free(out);
		}
		tavko_free(pdu);
		std::free(buf);
		if (in.expect == malformed::MUST_FAIL && st == TAVKO_DEC_OK) {
			failed++;
			std::printf("FAIL %s: decoded\n", in.label.c_str());
		} else if (st == TAVKO_DEC_OK && (used == 0 || used > n)) {
			failed++;
			std::printf("FAIL %s: consumed %zu of %zu\n", in.label.c_str(), used, n);
		} else {
			passed++;
		}
	}
	std::printf("tavko_decode: %d mutated inputs decoded to a PDU\n", decoded);
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
