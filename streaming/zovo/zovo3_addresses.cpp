/*
 * Splits a dataset URL into the parts a client addresses: a protocol chosen by scheme, the host,
 * the layer path and an optional suffix separated by bars. Builds the open URL and the
 * block-request URL from those parts. Also holds the rule for growing or shrinking how many blocks
 * go into one request.
 */
#include <algorithm>

#include "streaming/zovo/zovo3_client.h"

namespace QRX::SDK {

namespace {

std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

}  // namespace

bool CZOVO3Client::ParseUrl(const CWideText& url, SAddress& address)
{
    const std::u16string text = Units(url);
    address = SAddress();
    // Only a URL starting with zovo: (in any case) uses plain http; every other scheme gets https.
    address.bSecure = !url.EqualsNoCase(CWideText(u"zovo:"), 5);
    address.protocol = CWideText(address.bSecure ? u"https://" : u"http://");
    const size_t nSlashes = text.find(u"//");
    if (nSlashes == std::u16string::npos)
        return false;
    const size_t nPath = text.find(u'/', nSlashes + 2);
    if (nPath == std::u16string::npos)
        return false;
    address.host = CWideText(text.substr(nSlashes + 2, nPath - nSlashes - 2));
    address.moduleUrl = address.protocol + address.host;
    const size_t nFirstBar = text.find(u'|', nPath + 1);
    if (nFirstBar == std::u16string::npos) {
        address.layer = CWideText(text.substr(nPath));
        return true;
    }
    address.bPlainLayer = false;
    address.layer = CWideText(text.substr(nPath, nFirstBar - nPath));
    const size_t nSecondBar = text.find(u'|', nFirstBar + 1);
    if (nSecondBar == std::u16string::npos)
        address.layerSuffix = CWideText(u"|") + CWideText(text.substr(nFirstBar + 1));
    else
        address.layerSuffix = CWideText(u"|") + CWideText(text.substr(nFirstBar + 1, nSecondBar - nFirstBar - 1)) +
                              CWideText(u"|") + CWideText(text.substr(nSecondBar + 1));
    return true;
}

CWideText CZOVO3Client::OpenAddress(const SAddress& address, const CWideText& virtualDirectory)
{
    return CWideText().Printf(u"%ls%ls%ls?cmd=%d&v=%d&layer=%ls%ls", address.moduleUrl.c_str(), virtualDirectory.c_str(),
                              u"zovo3.dll", 0, 1, address.layer.c_str(), address.layerSuffix.c_str());
}

CWideText CZOVO3Client::BlockAddress(const SAddress& address, uint64_t nClientId, const std::vector<uint32_t>& ids)
{
    CWideText list;
    for (size_t i = 0; i < ids.size(); ++i)
        list += CWideText().Printf(i == 0 ? u"%u" : u",%u", ids[i]);
    return CWideText().Printf(u"%ls?cmd=%d&v=%d&cid=%I64u&layer=%ls%ls&bl=%ls", address.moduleUrl.c_str(), 1, 1, nClientId,
                              address.layer.c_str(), address.layerSuffix.c_str(), list.c_str());
}

uint32_t CZOVO3Client::NextBlocksPerRequest(uint32_t nCurrent, uint32_t nRequested, uint32_t nMaximum)
{
    if (nRequested == 0 || nRequested == nCurrent)
        return nCurrent;
    if (nRequested > nCurrent)
        return std::min(nMaximum, nRequested);
    // A smaller request rounds up to the first multiple above the current count, then steps down
    // until it fits the maximum. Example: current 10, requested 3 and maximum 8 try 4, then 3,
    // then 2 multiples, so the result is 6.
    uint32_t nMultiple = nCurrent / nRequested + 1;
    while (uint64_t(nRequested) * nMultiple > nMaximum && nMultiple > 1)
        --nMultiple;
    return static_cast<uint32_t>(std::min<uint64_t>(nMaximum, uint64_t(nRequested) * nMultiple));
}

}  // namespace QRX::SDK
