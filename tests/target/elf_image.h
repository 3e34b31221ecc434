// The parts of an ELF shared object the gateway's loader looks at: its
// class, byte order and machine, the symbols it defines for others and its
// notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfImage {
    unsigned char elf_class = 0;  // ELFCLASS32 or ELFCLASS64
    unsigned char data = 0;       // ELFDATA2LSB or ELFDATA2MSB
    uint16_t type = 0;            // ET_DYN for a shared object
    uint16_t machine = 0;         // EM_MIPS, EM_X86_64, ...
    uint32_t flags = 0;
    // Names of the defined global and weak symbols of the dynamic symbol
    // table, in table order.
    std::vector<std::string> exported;
    // The notes of its note sections, in file order.
    struct Note {
        std::string owner;
        uint32_t type = 0;
        std::string desc;  // up to its first NUL byte
    };
    std::vector<Note> notes;
};

// Reads the file at `path`; throws std::runtime_error if it is no ELF
// object of the reader's byte order.
ElfImage read_elf(const std::string& path);
