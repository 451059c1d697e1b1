// The speech server's transcription answer (JSON or plain text).
#include "fuzzsupport.h"

#include "speech/aispeechservice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AISpeechService::transcriptFromBody(fuzz::bytes(data, size));
    return 0;
}
