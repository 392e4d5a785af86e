// Body of the external function of Quelbo_Types: seeding the random draws
// of each test case.

#include <string>

#include "Quelbo_Types.hh"

namespace Quelbo__Types {

void f__rnd__seed__testcase(const INTEGER &seed)
{
	// the test case that drew last since the generator was seeded
	static std::string seeded_for;
	static bool seeded = false;
	if (seed < 0)
		return;
	const char *tc = TTCN_Runtime::get_testcase_name();
	std::string name = tc ? tc : "";
	if (seeded && name == seeded_for)
		return;
	rnd(double(seed.get_long_long_val()));
	seeded_for = name;
	seeded = true;
}

}  // namespace Quelbo__Types
