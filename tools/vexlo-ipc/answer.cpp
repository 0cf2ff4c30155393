#include "answer.h"

#include <cstring>

#include "le32.h"
#include "string_builder.h"

namespace vexlo_ipc {
namespace {

void append_le32(vexlo::string_builder& out, std::uint32_t value) {
    unsigned char bytes[4];
    vexlo::write_le32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

void append_field(vexlo::string_builder& out, byte_view content) {
    append_le32(out, static_cast<std::uint32_t>(content.size));
    out.append(content.data, content.size);
}

void append_number_field(vexlo::string_builder& out, std::uint32_t value) {
    append_le32(out, 4);
    append_le32(out, value);
}

}  // namespace

envelope make_envelope(const answer& reply) noexcept {
    vexlo::string_builder out;
    append_le32(out, 0);  // the frame's length, filled in below
    append_number_field(out, static_cast<std::uint32_t>(reply.status));
    append_number_field(out, reply.value1);
    append_number_field(out, reply.value2);
    append_number_field(out, reply.value3);
    append_field(out, reply.text1);
    append_field(out, reply.text2);
    append_field(out, {});  // help_url
    append_field(out, reply.body);
    append_field(out, {});  // attachment
    envelope made;
    made.size = out.size();
    made.bytes = out.release();
    if (!made.bytes) return {};
    vexlo::write_le32(reinterpret_cast<unsigned char*>(made.bytes.get()),
                      static_cast<std::uint32_t>(made.size - 4));
    return made;
}

int send(const answer& reply) noexcept {
    const envelope out = make_envelope(reply);
    return out.bytes && write_all(1, out.bytes.get(), out.size) ? 0 : 1;
}

int send_failure(std::int32_t status, const char* body) noexcept {
    answer reply;
    reply.status = status;
    reply.body = {body, std::strlen(body)};
    return send(reply);
}

}  // namespace vexlo_ipc
