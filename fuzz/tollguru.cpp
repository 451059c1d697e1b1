// A TollGuru origin-destination answer: the toll costs of its routes.
#include "fuzzsupport.h"

#include "roaddata/tollguruservice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool quota = false;
    Error error;
    TollGuruService::parseCosts(fuzz::bytes(data, size), &quota, &error);
    return 0;
}
