// dec_TavkoPDU on malformed payloads, under AddressSanitizer: every input
// that is not a PDU must end in a coding error (a run-time error under the
// default error behaviour), none may crash or read past the payload.
#include <cstdio>

#include <sanitizer/asan_interface.h>

#include <TTCN3.hh>

#include "TAVKO_Types.hh"
#include "malformed_inputs.h"

int main(int argc, char **argv)
{
	std::vector<std::pair<std::string, malformed::Bytes>> golden;
	if (argc != 2 || !malformed::read_golden(argv[1], golden)) {
		std::fprintf(stderr, "usage: %s tavko_golden.txt\n", argv[0]);
		return 2;
	}
	TTCN_Logger::initialize_logger();
	TTCN_Logger::set_executable_name(argv[0]);
	TTCN_Logger::set_start_time();
	int passed = 0, failed = 0, decoded = 0;
	for (const auto &g : golden) {
		// The well-formed PDUs themselves decode, so the harness is sound.
		OCTETSTRING os(static_cast<int>(g.second.size()), g.second.data());
		try {
			TAVKO::TavkoPDU pdu = TAVKO__Types::dec__TavkoPDU(os);
			if (pdu.is_bound() && TAVKO__Types::enc__TavkoPDU(pdu).lengthof() > 0) {
				passed++;
			} else {
				failed++;
				std::printf("FAIL %s: golden PDU did not decode\n", g.first.c_str());
			}
		} catch (const TC_Error &) {
			failed++;
			std::printf("FAIL %s: golden PDU is a coding error\n", g.first.c_str());
		}
	}
	for (const auto &in : malformed::build(golden)) {
		// The decoder reads the octetstring's own memory, a heap block that
		// ends with the payload: the octet behind it must be poisoned, or an
		// over-read would go unseen.
		OCTETSTRING os(static_cast<int>(in.data.size()), in.data.data());
		if (!in.data.empty() &&
		    !__asan_address_is_poisoned(static_cast<const unsigned char *>(os) + in.data.size())) {
			failed++;
			std::printf("FAIL %s: payload not followed by a red zone\n", in.label.c_str());
			continue;
		}
		bool error = false;
		try {
			TAVKO::TavkoPDU pdu = TAVKO__Types::dec__TavkoPDU(os);
			if (pdu.is_bound()) {
				decoded++;
				// What decoded must also encode.
				(void)TAVKO__Types::enc__TavkoPDU(pdu);
			} else {
				error = true; // only where errors are not fatal
			}
		} catch (const TC_Error &) {
			error = true;
		}
		if (in.expect == malformed::MUST_FAIL && !error) {
			failed++;
			std::printf("FAIL %s: decoded without a coding error\n", in.label.c_str());
		} else {
			passed++;
		}
	}
	std::printf("dec_TavkoPDU: %d mutated inputs decoded to a PDU\n", decoded);
	TTCN_Logger::terminate_logger();
	std::printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
