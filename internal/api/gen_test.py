#!/usr/bin/env python3
"""Where gen.py puts each model: the package it is declared in, the package
that serves its operation, or the shared header."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

CATALOGUE = """
enum Colour red green
package pets
enum PetKind cat dog
record Pet
  kind                       PetKind
  owner                      Owner null
record Collar
  size                       int
record Owner
  name                       string
package visits
record Visit
  pet                        Pet
  when                       Time
record Note
  text                       string
package pets
response PetResponse Pet
response CollarResponse Collar
paged ListPets name
params GetPetParams
  colour                     Colour
idempotent CreatePetParams
union Either kind sets
  Collar                     collar
  Owner                      owner
"""

ROUTES = """
group pets     PetsHandlers
group visits   VisitsHandlers
group billing  BillingHandlers
GET    /pets             ListPets       pets   order=ListPetsParamsOrder
GET    /pets/{id}        GetPet         pets   colour=Colour
POST   /pets             CreatePet      pets   header=Idempotency-Key
GET    /visits           ListVisits     visits
"""


class Owners(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.catalogue = os.path.join(self.dir.name, "catalogue.txt")
        self.routes = os.path.join(self.dir.name, "routes.txt")
        with open(self.catalogue, "w", encoding="utf-8") as f:
            f.write(CATALOGUE)
        with open(self.routes, "w", encoding="utf-8") as f:
            f.write(ROUTES)

    def tearDown(self):
        self.dir.cleanup()

    def test_owners(self):
        owner = gen.owners(self.catalogue, self.routes)
        cases = [
            ("Note", "visits"),            # its own package's alone
            ("Visit", "visits"),
            ("Collar", "pets"),            # a union of its package refers to it
            ("Pet", "shared"),             # another package's model refers to it
            ("PetKind", "shared"),         # a shared model refers to it
            ("Owner", "shared"),
            ("Colour", "shared"),          # declared before any package line
            ("PetResponse", "shared"),     # an envelope goes with its payload
            ("CollarResponse", "pets"),
            ("GetPetParams", "pets"),      # the package serving the operation
            ("CreatePetParams", "pets"),
            ("ListPetsParamsOrder", "pets"),
            ("Either", "pets"),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(owner[name], want)

    def test_headers(self):
        self.assertEqual(gen.packages(self.catalogue, self.routes), ["billing", "pets", "shared", "visits"])
        out = os.path.join(self.dir.name, "out")
        gen.generate(self.catalogue, self.routes, out)
        models = os.path.join(out, "api", "models")
        self.assertEqual(sorted(os.listdir(models)),
                         ["all.gen.hpp", "billing.gen.hpp", "pets.gen.hpp", "shared.gen.hpp", "visits.gen.hpp"])

        def read(name):
            with open(os.path.join(models, name), encoding="utf-8") as f:
                return f.read()

        shared, visits = read("shared.gen.hpp"), read("visits.gen.hpp")
        self.assertIn("struct Pet {", shared)
        self.assertNotIn('#include "api/models/', shared)
        self.assertIn('#include "api/models/shared.gen.hpp"', visits)
        self.assertIn("struct Visit {", visits)
        self.assertNotIn("struct Pet {", visits)
        # a model is written once, in one header
        for name in ("struct Pet {", "struct Collar {", "class Either {"):
            with self.subTest(name=name):
                headers = [h for h in os.listdir(models) if name in read(h)]
                self.assertEqual(len(headers), 1, headers)

    def test_package_line(self):
        with open(self.catalogue, "w", encoding="utf-8") as f:
            f.write("package Pets\nenum A b\n")
        with self.assertRaises(gen.Fail):
            gen.parse(self.catalogue)


if __name__ == "__main__":
    unittest.main()
