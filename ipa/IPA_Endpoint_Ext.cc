// Body of the IPA endpoint's external function: raises a caught run-time
// error again with its own text.
#include <string.h>
#include "IPA_Endpoint.hh"

namespace IPA__Endpoint {

void f__ipa__rethrow(const CHARSTRING& err)
{
	// the caught text carries the prefix the runtime adds again
	static const char prefix[] = "Dynamic test case error: ";
	const char *text = (const char *)err;
	if (strncmp(text, prefix, sizeof prefix - 1) == 0)
		text += sizeof prefix - 1;
	TTCN_error("%s", text);
}

} // namespace IPA__Endpoint
