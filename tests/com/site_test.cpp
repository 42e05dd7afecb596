/*
 * Tests how a control learns its container's address from its client site. ContainerName follows
 * the control's path, asking the site for the container's moniker and the moniker for its display
 * name. The tests cover sites with an address, without a moniker, and with a moniker that has no
 * name.
 */
#include <gtest/gtest.h>

#include "platform/com/site.h"

namespace {

// What a control does with its site: ask for the container's moniker and
// read its display name.
HRESULT ContainerName(IOleClientSite* site, std::string* name, bool* hadName) {
  ComPtr<IMoniker> mk;
  HRESULT hr = site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, mk.Receive());
  if (FAILED(hr)) return hr;
  // Starts as an invalid non-null pointer, so GetDisplayName must set it even on failure; the
  // lines after the call read and free it without looking at hr. CoTaskMemFree accepts null.
  LPOLESTR text = reinterpret_cast<LPOLESTR>(1);
  hr = mk->GetDisplayName(nullptr, nullptr, &text);
  *hadName = text != nullptr;
  if (text) *name = OleStrToUtf8(text);
  CoTaskMemFree(text);
  return hr;
}

TEST(ClientSite, GivesTheContainersMonikerAndDisplayName) {
  // The empty string is a valid name and must come back as such, unlike the null passed in the
  // next test.
  for (const char* url : {"file:///C:/pages/index.html", "http://example.test/k/page.html",
                          "file:///home/\xC3\xA9t\xC3\xA9/p.html", ""}) {
    ComPtr<IOleClientSite> site;
    ASSERT_EQ(CreateClientSite(url, site.Receive()), S_OK);
    std::string name;
    bool had = false;
    ASSERT_EQ(ContainerName(site.Get(), &name, &had), S_OK) << url;
    EXPECT_TRUE(had);
    EXPECT_EQ(name, url);
  }
}

TEST(ClientSite, MissingMonikerOrNameFails) {
  ComPtr<IOleClientSite> bare;
  ASSERT_EQ(CreateClientSite(nullptr, bare.Receive()), S_OK);
  IMoniker* mk = reinterpret_cast<IMoniker*>(1);
  EXPECT_TRUE(FAILED(bare->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &mk)));
  EXPECT_EQ(mk, nullptr);

  ComPtr<IOleClientSite> site;
  ASSERT_EQ(CreateClientSite("http://h/", site.Receive()), S_OK);
  EXPECT_TRUE(FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_OBJFULL, &mk)));
  EXPECT_EQ(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, nullptr), E_POINTER);

  // A moniker without a display name.
  auto nameless = ComPtr<IMoniker>::Attach(new CUrlMoniker(std::nullopt));
  auto site2 = ComPtr<IOleClientSite>::Attach(new CSimpleClientSite(nameless.Get()));
  std::string name;
  // Starts as true so that the check below proves the helper reached the display name and found
  // null.
  bool had = true;
  EXPECT_TRUE(FAILED(ContainerName(site2.Get(), &name, &had)));
  EXPECT_FALSE(had);
}

}  // namespace
