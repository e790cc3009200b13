/*
 * Maps a zlib result to the words for its reason; codes without their own, such as Z_STREAM_ERROR,
 * share cause_unknown.
 */
#include "driver/messages.h"

#include <zlib.h>

namespace message {

const Words& reason_for(int result)
{
    switch (result) {
    case Z_BUF_ERROR:
        return buffer_too_small;
    case Z_MEM_ERROR:
        return out_of_memory;
    case Z_DATA_ERROR:
        return invalid_data;
    default:
        return cause_unknown;
    }
}

} // namespace message
