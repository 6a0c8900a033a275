// The lead bytes of code page 932 (Japanese): 0x81-0x9F and 0xE0-0xFC.
#ifndef CUTFILTER_CP932_H
#define CUTFILTER_CP932_H

struct LeadBytes932 {
    bool table[256] = {};
    LeadBytes932()
    {
        for (int b = 0x81; b <= 0x9F; ++b)
            table[b] = true;
        for (int b = 0xE0; b <= 0xFC; ++b)
            table[b] = true;
    }
};

#endif
