#pragma once

// The PSNR of a written JPEG 2000 file against the picture it was written from, decoded by libopenjp2
// (an independent decoder): 0 when the file cannot be read or its components do not match the
// picture, 999 when it is exact. Only with QRX_HAVE_OPENJP2.

#ifdef QRX_HAVE_OPENJP2

#include <openjpeg.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "tests/support/scene_picture.h"

namespace QRX::bench {

inline double PsnrOf(const std::string& path, const test::Picture& picture)
{
    opj_stream_t* pStream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
    opj_codec_t* pCodec = opj_create_decompress(OPJ_CODEC_JP2);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_image_t* pImage = nullptr;
    double dPsnr = 0;
    const size_t nCells = size_t{picture.nWidth} * picture.nHeight;
    if (pStream && pCodec && opj_setup_decoder(pCodec, &parameters) && opj_read_header(pStream, pCodec, &pImage) &&
        opj_decode(pCodec, pStream, pImage) && opj_end_decompress(pCodec, pStream) &&
        pImage->numcomps == picture.nBands && pImage->comps[0].w == picture.nWidth &&
        pImage->comps[0].h == picture.nHeight) {
        double dSquares = 0;
        for (uint16_t b = 0; b < picture.nBands; ++b)
            for (size_t i = 0; i < nCells; ++i) {
                const double d = double(pImage->comps[b].data[i]) - double(picture.samples[b * nCells + i]);
                dSquares += d * d;
            }
        dPsnr = dSquares == 0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 * double(nCells) * picture.nBands / dSquares);
    }
    opj_image_destroy(pImage);
    if (pCodec)
        opj_destroy_codec(pCodec);
    if (pStream)
        opj_stream_destroy(pStream);
    return dPsnr;
}

}  // namespace QRX::bench

#endif
