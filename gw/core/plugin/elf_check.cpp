/*
 * Reads the whole file into memory and checks it from the outside in: the identification bytes,
 * machine and type, then the program headers and segments, the section headers and sections, and
 * last the symbol type of get_providers. The order matters, because each header table is copied
 * out only after its range was held against the number of bytes read. The first problem found is
 * returned as text and ends the check.
 */
#include "gw/core/plugin/elf_check.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <vector>

#include "gw/core/config/input_file.h"

namespace kovrin::gw {

namespace {
using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

// This program's machine; 0 where the build does not say.
constexpr int kMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#elif defined(__mips__)
    EM_MIPS;
#elif defined(__aarch64__)
    EM_AARCH64;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv)
    EM_RISCV;
#else
    0;
#endif

// Bounds the memory the check takes, since the file is held whole; a file of exactly this size
// still passes.
constexpr size_t kMaxFile = 256u * 1024 * 1024;

// True when [offset, offset + size) lies inside a file of `file` bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t file) {
    // Subtracts instead of adding, so that a huge size cannot wrap around. With a file of 100
    // bytes, offset 90 and size 2^64 - 1, the sum would come to 89 and pass; here the size is
    // compared with the 10 bytes left.
    return offset <= file && size <= file - offset;
}

bool read_whole(const std::string& path, std::vector<unsigned char>& bytes, std::string& why) {
    InputFile file(path);
    if (!file.ok()) {
        why = file.why();
        return false;
    }
    if (file.size() > kMaxFile) {
        why = "larger than a plug-in can be";
        return false;
    }
    const std::string text = file.read(file.size());
    bytes.assign(text.begin(), text.end());
    return true;
}

// Copies the value out, since an offset in a file need not be aligned for T. The caller has to
// check the range first.
template <class T>
T at(const std::vector<unsigned char>& bytes, uint64_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Needs the section table and the sections' ranges checked beforehand, as it reads by the offsets
// they give. An entry that is not found is no problem here; only a definition of another type or a
// malformed symbol table is.
std::string check_symbol(const std::vector<unsigned char>& f, const Ehdr& eh) {
    if (eh.e_shnum == 0) return {};  // no section table: nothing says the type
    std::vector<Shdr> sections;
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        sections.push_back(at<Shdr>(f, eh.e_shoff + uint64_t(i) * sizeof(Shdr)));
    for (const Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        // sh_link is the index of the string table that holds the symbols' names. The loop below
        // steps by sizeof(Sym), so another entry size would make it read fields from the wrong
        // places.
        if (s.sh_link >= sections.size() || s.sh_entsize != sizeof(Sym))
            return "a dynamic symbol table that does not hold together";
        const Shdr& strings = sections[s.sh_link];
        for (uint64_t off = s.sh_offset; off + sizeof(Sym) <= s.sh_offset + s.sh_size;
             off += sizeof(Sym)) {
            const Sym sym = at<Sym>(f, off);
            if (sym.st_name >= strings.sh_size) continue;
            const char* name =
                reinterpret_cast<const char*>(f.data() + strings.sh_offset) + sym.st_name;
            const size_t room = strings.sh_size - sym.st_name;
            // strnlen gives back the whole room when no terminator comes before the table's end,
            // and strcmp is then not reached.
            if (strnlen(name, room) == room || std::strcmp(name, "get_providers") != 0) continue;
            // An undefined symbol is one the file wants from elsewhere, not an entry it offers.
            if (sym.st_shndx == SHN_UNDEF) continue;
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC)
                return "get_providers is not a function (symbol type " +
                       std::to_string(ELF64_ST_TYPE(sym.st_info)) + ")";
            return {};
        }
    }
    return {};  // dlsym says whether it is there at all
}
}  // namespace

std::string plugin_file_problem(const std::string& path) {
    std::vector<unsigned char> f;
    std::string why;
    if (!read_whole(path, f, why)) return why;
    // Taken from the bytes in memory, so the range checks hold for the buffer that is read.
    const uint64_t size = f.size();
    const std::string whole = " (the file has " + std::to_string(size) + " bytes)";
    if (size < sizeof(Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0)
        return "not an ELF file" + whole;
    if (f[EI_CLASS] != kClass)
        return std::string("an ELF of ") + (f[EI_CLASS] == ELFCLASS64 ? "64" : "32") +
               "-bit class; this runner is " + (kClass == ELFCLASS64 ? "64" : "32") + "-bit";
    if (f[EI_DATA] != kData) return "an ELF of the other byte order";
    // Copied only now: with another class or byte order the fields of this struct would be read
    // wrongly.
    const Ehdr eh = at<Ehdr>(f, 0);
    if (kMachine != 0 && eh.e_machine != kMachine)
        return "an ELF for machine " + std::to_string(eh.e_machine) + ", not this one (" +
               std::to_string(kMachine) + ")";
    if (eh.e_type != ET_DYN) return "not a shared object";
    if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Phdr) ||
        !inside(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Phdr), size))
        return "program headers outside the file; cut short?" + whole;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const Phdr ph = at<Phdr>(f, eh.e_phoff + uint64_t(i) * sizeof(Phdr));
        if (!inside(ph.p_offset, ph.p_filesz, size))
            return "segment " + std::to_string(i) + " runs past the end of the file; cut short?" +
                   whole;
        // More memory than file is normal, the rest being filled with zeros; the reverse cannot be
        // mapped.
        if (ph.p_type == PT_LOAD && ph.p_filesz > ph.p_memsz)
            return "segment " + std::to_string(i) + " is larger in the file than in memory";
    }
    // A file without section headers passes, since loading goes by the program headers.
    if (eh.e_shnum != 0) {
        if (eh.e_shentsize != sizeof(Shdr) ||
            !inside(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Shdr), size))
            return "section headers outside the file; cut short?" + whole;
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            const Shdr sh = at<Shdr>(f, eh.e_shoff + uint64_t(i) * sizeof(Shdr));
            // A SHT_NOBITS section such as .bss takes no bytes in the file, so its size may reach
            // past the end.
            if (sh.sh_type != SHT_NOBITS && !inside(sh.sh_offset, sh.sh_size, size))
                return "section " + std::to_string(i) +
                       " runs past the end of the file; cut short?" + whole;
        }
    }
    return check_symbol(f, eh);
}

}  // namespace kovrin::gw
