// Chunk stream engine: the read callback that serves libpng, byte by byte,
// the repaired chunk stream, and writes every byte served to the output.
#include "chunkcure.h"

namespace {

constexpr std::uint32_t SIGNATURE_1 = 0x89504e47U;  // 0x89 "PNG"
constexpr std::uint32_t SIGNATURE_2 = 0x0d0a1a0aU;  // CR LF ^Z LF

// True when the signature's second half (CR LF ^Z LF) shows the line-ending
// conversion a text-mode transfer makes: a run of one to three CR and LF
// bytes other than CR LF itself, then the ^Z, then CR or LF again if a byte
// is left.
bool ascii_converted(std::uint32_t second) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(second >> (24 - 8 * i));
  int run = 0;
  while (run < 4 && (b[run] == 0x0d || b[run] == 0x0a)) ++run;
  if (run == 0 || run == 4 || b[run] != 0x1a || (b[0] == 0x0d && b[1] == 0x0a)) return false;
  return run == 3 || b[run + 1] == 0x0d || b[run + 1] == 0x0a;
}

// Reads the signature, or the first chunk header, from the input.  Until a
// first chunk header is accepted no chunk type is known: an ERR line then
// names HEAD.
void read_header(struct file *file) {
  if (read_4(file, &file->length) == 4) read_4(file, &file->type);
  if (file->read_count < 8) {
    file->type = 0;
    stop_read(file, "not a PNG (too short)");
  }

  if (file->state == STATE_SIGNATURE) {
    std::uint32_t second = file->type;
    file->type = 0;
    if (file->length == SIGNATURE_1 && ascii_converted(second))
      stop(file, LIBPNG_CODE, "PNG file corrupted by ASCII conversion");
    if (file->length != SIGNATURE_1 || second != SIGNATURE_2)
      stop(file, LIBPNG_CODE, "not a PNG (signature)");
    file->type = second;
    file->write_count = 0;
  } else {
    if (file->length != 13 || file->type != png_IHDR) {
      file->type = 0;
      stop(file, LIBPNG_CODE, "not a PNG (IHDR)");
    }
    getpos(file);
  }
}

// In the IDAT stream: moves to the input chunk the next data byte comes
// from, passing over used-up and empty input chunks.
void next_idat_byte(struct file *file) {
  struct IDAT *idat = file->idat;
  while (idat->idat_index >= idat->idat_length) {
    if (++idat->idat_count >= idat->idat_cur->count) {
      idat->idat_cur = idat->idat_cur == idat->idat_list_tail ? nullptr : idat->idat_cur->next;
      if (idat->idat_cur == nullptr || idat->idat_cur->count == 0)
        stop(file, UNEXPECTED_CODE, "read beyond end of IDAT");
      idat->idat_count = 0;
    }
    idat->idat_index = 0;
    idat->idat_length = IDAT_lengths(idat->idat_cur)[idat->idat_count];
    skip_12(file);
  }
  ++idat->idat_index;
}

// The data byte at the current position, with the zlib header rewrite.
int data_byte(struct file *file, struct chunk *chunk) {
  if (file->state == STATE_IDAT) next_idat_byte(file);
  int b = reread_byte(file);
  if (chunk->rewrite_count > 0) {
    if (chunk->rewrite_offset > 0) {
      --chunk->rewrite_offset;
    } else {
      b = chunk->rewrite_bytes[0];
      chunk->rewrite_bytes[0] = chunk->rewrite_bytes[1];
      --chunk->rewrite_count;
    }
  }
  chunk->out_crc = crc_one_byte(chunk->out_crc, b);
  return b;
}

// After the last CRC byte of a served chunk: either the next output IDAT
// chunk follows, or the chunk (or the whole IDAT stream) is finished.
void end_of_chunk(struct file *file, struct chunk *chunk, std::uint32_t length,
                  std::uint32_t type) {
  if (file->global->verbose >= 3) {
    std::fputs("   ", stderr);
    type_name(type, stderr);
    std::fprintf(stderr, " %lu 0x%.8x\n", static_cast<unsigned long>(length), ~chunk->out_crc);
  }

  if (file->state == STATE_IDAT) {
    std::uint32_t next = rechunk_length(file->idat);
    if (next > 0) {
      chunk->chunk_length = next;
      file->write_count = std::uint32_t(-1);  // 0 once this byte is written
      return;
    }
  }

  if (chunk->rewrite_count > 0 || chunk->rewrite_offset != 0)
    stop(file, UNEXPECTED_CODE, "pending rewrite");
  file->read_count = 8;
  file_setpos(file, &file->data_pos);
  if (file->idat != nullptr)
    IDAT_end(&file->idat);
  else
    chunk_end(&file->chunk);
}

}  // namespace

void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count) {
  struct file *file = get_control(png_ptr);
  if (count == 0) stop(file, UNEXPECTED_CODE, "read callback for 0 bytes");

  while (count > 0) {
    if (file->read_count < 8) read_header(file);

    if (file->state != STATE_SIGNATURE && file->chunk == nullptr) {
      read_chunk(file);
      file->write_count = 0;
    }

    struct chunk *chunk = file->chunk;
    std::uint32_t length, type;
    if (file->state == STATE_SIGNATURE) {
      length = file->length;
      type = file->type;
    } else {
      length = chunk->chunk_length;
      type = chunk->chunk_type;
    }

    const std::uint32_t p = file->write_count;
    int b;
    if (p < 8) {
      std::uint32_t word = p < 4 ? length : type;
      b = int((word >> (24 - 8 * (p & 3))) & 0xff);
    } else if (file->state == STATE_SIGNATURE) {
      // The signature has been served; the first chunk header comes next.
      // Until it has been read no chunk type is known.
      file->read_count = 0;
      file->type = 0;
      file->state = STATE_CHUNKS;
      continue;
    } else {
      if (p == 8) {
        chunk->out_crc = crc_init_4(type);
        if (file->state != STATE_IDAT && length > 0) setpos(chunk);
      }
      std::uint32_t r = p - length - 8;
      if (r > 3) {
        b = data_byte(file, chunk);
      } else {
        b = int((~chunk->out_crc >> (24 - 8 * r)) & 0xff);
        if (r == 3) end_of_chunk(file, chunk, length, type);
      }
    }

    *buffer++ = png_byte(b);
    --count;
    write_byte(file, b);
  }
}
