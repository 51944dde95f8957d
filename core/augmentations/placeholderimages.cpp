// The loading placeholder's pictures as Base64 PNG texts; written by scripts/make-placeholder-images.py.

#include "core/augmentations/placeholderimages.h"

namespace orvanta::augmentations {

// Image 0: the disc.
const char* const kPlaceholderImage0 =
    "iVBORw0KGgoAAAANSUhEUgAAAMQAAADFBAMAAAD51ED9AAAAMFBMVEX/////////////////////////////////////////////"
    "//////////////////9Or7hAAAAAEHRSTlMAChQfKTM9R1JcZnB6hY+ZhBxkYAAAA2ZJREFUeNrtnD1vE0EQhoMhJDFfKUDQILmE"
    "CgoKOoOQqBCEhjYUUBsqJEDiq6MxokbCHXSmozQFEqIh8AuOghLJCEMwds5DkBVsx2ff7t2+jyLg/QF+dN7dmdnZmZmZ+edUOHHp"
    "xrqunilJfn7b2Yfv7I8+P7+yGBiw/2ZkmxQ/Ox0QcOCJJertxUCA7bdsol4eD0E4GdkUxQ/yb6LblqI3ObfXbN1S1VnKQzgYmYPi"
    "69kJR5rmpN79rISj5qzH2QiHzEP3shDmzEvX/Ak7Iz9EfNn7SDfMU13fg141b7X9COcsg177EOYtk+56LMRKNsSa+3JULKNWXQkL"
    "llmPHO13Izui62bZz1sOfXI61pZLLof8Tj7ED+lau654PS+ik0YoWm7V1B+R+hkBPiLtM+ohEB3pdkrfVNUwiHawiCBLrLAcCvF9"
    "oieyYJrkmw6HQ3xQ7tip+3bOAip5wS+ERHxLvPVGIRHxoso8TTdUlbCIhHin0AyL6JXU/1PSP7UcGjFuRKLQiDhQLO4Tp5fDI1o6"
    "+zTBTu0wgU6NIHYpEC+0W3Z8264oEGsjOSGTaDiLtFuDeKXyRsl+qaFBdCXRzaRYZ0GFGAS3e1WIjyqfmuRdGypEV77ag/We1yE2"
    "3NIeHeK9zuNt9nxVHaKttOQj9rxgQpVCZIdcckdFJaKmtVADK1VWIloh0mguSba6EtHRxORj8bn0WPQPxqwWsRT6Rp98xy9qETVd"
    "JDgcEe7TIr6sI45pEV918exwXFvRIlbVJqpvpJ5qET/VVrBvBxtaRFcbf2zEIJEW8duaN7WIHoMwsf4jthTi79i0wOkGbBRgaQF/"
    "AXg9wHcDEQgQRwHRIBDTApE5cL8AbknAXQ+4sQL3biJ7AORAykpEi8pHAVk1IDcIZDiBPC2RbS6r9yyS+QfeL4BXGOAtiXgRA971"
    "gNdJ4I0VeCkm3ruBV3ug9gCooCDqQIBqFqAmB6gsIuqjgCovoFaNqLgD6gaB6keghpOoRAXqaYGqYKK2GajQJurMgWp5oOaf6FwA"
    "+i+ILhKgF4bo6AH6kojuKqBHjOh0A/r1iK5DoHeS6AAF+liJblyipxjojCb6u4kudaLXHpgYQMw9IKY3EDMoiEkaxDwQYqoJMZuF"
    "mDCDzMkhpv0gM4uQyUvI/KgtrV8qBFa9oKqZ9gAAAABJRU5ErkJggg==";
// Counts the characters of the Base64 text, without the terminating null, and not the bytes of the
// PNG: 1356 characters are 339 groups of four, and with two padding signs they decode to 339 * 3 -
// 2 = 1015 bytes. A new picture needs its text and its count changed together. The extern
// declarations in the included header matter too: a const at namespace scope is otherwise local to
// its source file, and other files could not link to it. This holds for the text pointers as well,
// since they are themselves const.
const unsigned kPlaceholderImage0Length = 1356;

// Image 1: the ring.
const char* const kPlaceholderImage1 =
    "iVBORw0KGgoAAAANSUhEUgAAAScAAAEnBAMAAAAZdJhyAAAAMFBMVEX/////////////////////////////////////////////"
    "//////////////////9Or7hAAAAAEHRSTlMADx8uPU1ca3uKmam4x9fmiG9ZFwAACM5JREFUeNrtXUtoFEkY7nlG3c2uURHdZdec"
    "VHCXDMEYRdnk6EEwEJGAsMlF8KAmiIqPg1Gv6ogn8ZKgEAMa44Jv1HFZUBFl3F0EQTC77vq46Kh5mGQeta5OdVdPd890V1dXfYf8"
    "10xXvq766/u/qq76f02bMlkWbth04vqDN4SQwuv7145vrFeOqGH3DVJq+as7EuoQzdmTJg52b/tMJZAaB0g5y5+W312NN0klK1yW"
    "C2vhOeLGCn210iBFDhG3ljsoCdPyIeLBHssYw/Bh4s3yBwLHNDdFPNulgOlhBeGxiUCHcDPhs1xHYJBCR2zn/ZP+nevqaz4OUc2s"
    "pet3nXlq+6P9Qbl4j00X9LdaHGZ221kbWMeCYadBy+tfaXX6bZuV8E/JwJTvK+u+ywaCR1WKyUUEscSiUwH7091mN0+tTgfqV0lT"
    "49ltbt9lrxlVt0hMW0xN3/EQ+xeZOisvkK9Wmhr2FvgjpliZFcbt80zNtnh9fAP7+LigOBhjpcorDtm2OMM08EjMxGPJ4DZXE3HW"
    "sU6KALWVafAib2czgqcgwNm/YTBd4G4lyqCa9O1WsYwITGZUz/2C6hGDyYzqqD9Mq8RNG2YS53yxVdzA9NK3d1YZnjAmZvAmBJDe"
    "fCEDuMTo8GYR7LLGiAvcS+eo0d9dYoLDPr3Bf3mb6BTLwubowEmh0/QGXgjTG3G988f5Ghj07wDl3LSX5/FvRTtUiVtlOeZzWOe6"
    "38SuQHTF8If3h3/SGUrwGmS6LhcS/HQgfBugk5sW2umTf4pfQuqO4VFZx8SJnzISbZSzo7q1ACzJ1VUxIeG8svgY5emoQksgoLSf"
    "OboqGpyXl/j6iHeOytUGBEr7wTNXhSlH/RIUJi1EFfszt098R+lAC85m0J0Jt5ST8hPHvWqQ895eIsiO8vxfkjI6yugqV/Qcl9JR"
    "Rle54ue1cjrK6Kpm93yQDRqT9oV7VqA//TVwUKG069cvLorztYGD0n50u1ymbv5P8Ji0SMalqzfxiUI+o2KkUgBMB6mjnIbllrul"
    "RrcUUJSnJ1x16KQcTDqBlnWWUNH1fpcEKlQUe3+7QS7tPEiTi5HplOnmrKt3VA4xR6WBolz9rOLo5eRh0r6sOH7FuTcsEVSk0vyj"
    "c6FLIii6X+U436fJEi02qmS8wvx8JhUUnVyJ8quYDqmgKA2dL8sZk3Ix0SnvwI3Vn//6XjKocFFVlg3ZXZJB0fnXXQZxTjYmyp/v"
    "y0ipEemgomVEVZP0uFcS/xKOa8OCgjO/3zuufotB6IN8TFqVY8gt0sVDBaC0ISeCbJK4tHJQJwkHl8qqwESDcq8DS40oARV1YKrp"
    "njb7RFvKnqkWuN4rCsKKe2IzbQOfGpfSnao0/GUUupTuVH/ZailFLkWdasw2UreoAtVup1CaFMmWkk5J2ATqMWWg4jYSJWTraDLt"
    "80R7ZwO0Wx2opHWoijxRqw5UnZUn65RSp0O3JHm+yAu1mNWBhtQJPEcIEeV+Tgdr2LLdklAJqql086VaMZ8bnJ4vRflBKaiq0tFK"
    "KtnZsNXjhl+n1eoWVr3cKgHZpRbUPvNwxZUHGSOqjJkXx2onH51++jL5Kz+nQYXZZ7IsmBlhRDGoqJkT9qlWeKzO6zJNxl7VoAZN"
    "xJRRsX1utU52wCIQjEA5YZiNOnnVmIqy4ANLU5PKQZlwVCte85kDS57dBRpWDirC7getxaApygLNDHeeVw8qxbDnoPpVA6s1exmJ"
    "16IeVDsj8wCWMqwweMs4vXpM2tcGDcQgJJ4h80aNKDMJAGqGEWemQ+hOQ3tOGJswowCgYsaGVDVIlKFTLm/4/DsAUCGDB+pQQh8N"
    "frU6ZT1EADWk03g7SjymEblF1+u9CKAG9RVMEkUksFB6ELZc2FXxUVOfKTfDk1Iocoqdc2mVH4/NtlZXeWkUjUcp85bOWLUIoOp0"
    "Hs/Yfn1XYgv0iAcJiqCBequDQsBUVFFToKZABQcKbPZNkadbUJCxD1IlQOopSOUJqdEhVzOQ6z7IFTLkXgLkrgvk/hTkTh7knifk"
    "7jDkPjrkFwfIbzOQX7Egv/dhfhmF/IYM+bUd8lwC5AkOyLMukKeCIM9PQZ40gzyTh3l6EfKcJ+SJWMizw5CnrCHPo0Oe3Ie844B5"
    "GwTy3gzkDSPIu1iQt9Yg7/dh3oSEvDMKebsW8h4y5I1tyLvtmFkAIPMlQGaWgMzBgZmtBDKvC2QGHMhcQZBZlTDzT0Fm6oLMaQaZ"
    "/Q0zTx5kRkHI3IuQWSox83lCZj6FzBGLmU0XMu8wZIZmyFzWmFm/IfOjQ2aSx8y5D1mdALKOA2bFC8jaIJhVVCDrzUBW5sGsYQRZ"
    "7QmyLhZmBTHIWmuYVekg6/dhVjqErAkJWT0Ts84oZEVWzNq1kFV+MeshQ1aOxqyxDVmNHLNuO2SFeyOOk6zAaLNEf1U+DTJNf/6F"
    "ONrU58+432lCTgrCFNZ7n3tSG7Qgyq10h+KgA6sD5JpFYFpDRLhpj97KhIBwM19vzdcGZtxo5qVvTFWGN/gTH6sMVI98YooNGc7g"
    "c/vSGEBywVdD0ZSYwfv0fhkxqFhMz8WJH1+oWEwiJNpWBtVF3v5mMBVEaCGGhQm5zTeJ00wTYqIDM20IecXBeosZv/Q9ianNY9ok"
    "Wc+rrg3s4+PCNP9Kttn8QW+i7rDplQR+YNnCNkzueBjCRWnTCwkV/EkTquw2t5Nkr+k5wavIcI+59buuVMPqtPmpY6IXa4Pm9gt9"
    "Fcdw4TnzI+SU+CVkCSqS7yvrtMsGSOCYbFCRwpVWp9+23SQyMFn96pMI6W+1EM/strPWHwr3J2qhIzb/jBSe9O9cV1/zEVvNrKXr"
    "d515avuj/VpgtpnwWa5DC9BWcGGaCPhD+dyUd0yXAj98GD7sEVL+gCbBlg95wfRY0hmHyCH3Hn5Qk2aWCGJvLmKRUGu8WRnSZfl3"
    "8xoHyvv3aTXXBefsSTtBurddYYrCht03rH10dYfyJDHhhk0nrj94878Tvb5/7fjGem3KpNl/TX54uS3nn38AAAAASUVORK5CYII=";
// Counted like the first picture's length: 3200 characters are 800 groups of four, and the single
// padding sign leaves 800 * 3 - 1 = 2399 decoded bytes. A buffer for the decoded picture can
// therefore be smaller than this number, but a reader of the text needs all of it. The adjacent
// string literals join into one text without line breaks, so a strict Base64 decoder can take it
// as it stands.
const unsigned kPlaceholderImage1Length = 3200;

} // namespace orvanta::augmentations
