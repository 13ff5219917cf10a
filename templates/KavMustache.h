// The Mustache template engine: parsing, the template cache, rendering
// against document variants, helpers and partials.
#pragma once
#include "core/KavCommons.h"
#include "templates/KavDateFormat.h"
#include "templates/KavMustacheCache.h"
#include "templates/KavMustacheTemplate.h"
#include "templates/KavWikiMarkup.h"
