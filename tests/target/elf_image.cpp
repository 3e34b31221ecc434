/*
 * Reads a whole ELF file into memory and copies the parts ElfImage holds out of it. read_elf
 * checks the magic and the byte order, then picks Elf32 or Elf64 by the class byte. read_image
 * walks the section headers once, hands note sections to read_notes and collects names from the
 * dynamic symbol table. Structures are fetched with at(), which throws when one would run past the
 * end of the file.
 */
#include "target/elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {
// Gives the templates below the structures and accessors of one ELF class. Both classes need their
// own, as field widths and the order of symbol fields differ.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Nhdr = Elf32_Nhdr;
    static unsigned bind(unsigned char info) { return ELF32_ST_BIND(info); }
    static unsigned type(unsigned char info) { return ELF32_ST_TYPE(info); }
};
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Nhdr = Elf64_Nhdr;
    static unsigned bind(unsigned char info) { return ELF64_ST_BIND(info); }
    static unsigned type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

template <typename T>
T at(const std::vector<char>& file, uint64_t offset) {
    // Subtracts instead of adding sizeof(T) to the offset, because a huge 64-bit offset would wrap
    // around and pass.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        throw std::runtime_error("ELF: truncated file");
    T out;
    // Copied, since an offset in the file need not be aligned for T.
    std::memcpy(&out, file.data() + offset, sizeof out);
    return out;
}

// The whole `size` must lie in the file, but the result ends at the first NUL: a 4-byte owner
// field holding FDO and a NUL gives a string of three characters.
std::string text_at(const std::vector<char>& file, uint64_t offset, uint64_t size) {
    if (offset > file.size() || file.size() - offset < size)
        throw std::runtime_error("ELF: truncated file");
    return std::string(file.data() + offset, strnlen(file.data() + offset, size));
}

// Entries of a note section: header, owner, description, each 4-aligned.
template <typename E>
void read_notes(const std::vector<char>& file, const typename E::Shdr& sh, ElfImage& img) {
    // Rounds up to a multiple of 4: 5 becomes 8, while 4 and 0 stay. The padding is not part of
    // n_namesz or n_descsz, so it has to be skipped separately.
    const auto align = [](uint64_t n) { return (n + 3) & ~uint64_t(3); };
    for (uint64_t off = 0; off + sizeof(typename E::Nhdr) <= sh.sh_size;) {
        const auto nh = at<typename E::Nhdr>(file, sh.sh_offset + off);
        off += sizeof nh;
        ElfImage::Note note;
        note.owner = text_at(file, sh.sh_offset + off, nh.n_namesz);
        off += align(nh.n_namesz);
        note.type = nh.n_type;
        note.desc = text_at(file, sh.sh_offset + off, nh.n_descsz);
        off += align(nh.n_descsz);
        img.notes.push_back(note);
    }
}

template <typename E>
void read_image(const std::vector<char>& file, ElfImage& img) {
    const auto eh = at<typename E::Ehdr>(file, 0);
    img.type = eh.e_type;
    img.machine = eh.e_machine;
    img.flags = eh.e_flags;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = at<typename E::Shdr>(file, eh.e_shoff + uint64_t(i) * eh.e_shentsize);
        if (sh.sh_type == SHT_NOTE) read_notes<E>(file, sh, img);
        if (sh.sh_type != SHT_DYNSYM) continue;
        // sh_link of a symbol table is the index of the section holding its names.
        const auto strtab =
            at<typename E::Shdr>(file, eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize);
        for (uint64_t off = 0; off + sizeof(typename E::Sym) <= sh.sh_size;
             off += sizeof(typename E::Sym)) {
            const auto sym = at<typename E::Sym>(file, sh.sh_offset + off);
            const unsigned bind = E::bind(sym.st_info);
            // Undefined entries are imports, and local ones are not offered to other objects.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (E::type(sym.st_info) == STT_SECTION || E::type(sym.st_info) == STT_FILE) continue;
            const uint64_t name = strtab.sh_offset + sym.st_name;
            if (name >= file.size()) throw std::runtime_error("ELF: bad symbol name");
            // A name with no NUL behind it ends at the end of the file.
            img.exported.emplace_back(file.data() + name,
                                      strnlen(file.data() + name, file.size() - name));
        }
    }
}
}  // namespace

ElfImage read_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // The size is tested first, so that the magic, class and byte-order bytes are there to read.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + ": not an ELF object");
    ElfImage img;
    img.elf_class = static_cast<unsigned char>(file[EI_CLASS]);
    img.data = static_cast<unsigned char>(file[EI_DATA]);
    // The first byte of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian one. at()
    // copies fields without swapping bytes, so a file of the other order cannot be read.
    const uint16_t probe = 1;
    const unsigned char native =
        *reinterpret_cast<const unsigned char*>(&probe) ? ELFDATA2LSB : ELFDATA2MSB;
    if (img.data != native) throw std::runtime_error(path + ": foreign byte order");
    if (img.elf_class == ELFCLASS32)
        read_image<Elf32>(file, img);
    else if (img.elf_class == ELFCLASS64)
        read_image<Elf64>(file, img);
    else
        throw std::runtime_error(path + ": unknown ELF class");
    return img;
}
