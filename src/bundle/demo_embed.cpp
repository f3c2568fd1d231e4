// The demo bundle demo/demo.krb, embedded at build time (GCC 12 has no
// #embed; the assembler's .incbin reads the file). An empty file embeds
// nothing: the build then offers no demo website.
#ifndef KR_DEMO_BUNDLE
#error "KR_DEMO_BUNDLE names the demo bundle file"
#endif

__asm__(".section .rodata\n"
        ".global kr_demo_bundle_start\n"
        ".global kr_demo_bundle_end\n"
        ".balign 16\n"
        "kr_demo_bundle_start:\n"
        ".incbin \"" KR_DEMO_BUNDLE "\"\n"
        "kr_demo_bundle_end:\n"
        ".byte 0\n"
        ".previous\n");
